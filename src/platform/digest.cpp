#include "platform/digest.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "platform/unique_fd.h"

namespace morvane::platform {

namespace {

// Small enough that a chunk is still in the core's cache when it is hashed
// right after the read copied it in, large enough that the system calls do
// not count. On a 1 GiB file in the page cache (2 EPYC cores) 64 KiB took
// 1.54 s, 8 KiB 1.65 s, and 128 KiB 1.91 s, most of the difference in the
// kernel's copy; 1 MiB was slower still.
constexpr std::size_t chunkSize = 64 * 1024;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

struct Sha512Stream::Context {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> digest{EVP_MD_CTX_new()};
  bool usable = false;
};

Sha512Stream::Sha512Stream() : context_(std::make_unique<Context>()) { restart(); }
Sha512Stream::~Sha512Stream() = default;

void Sha512Stream::restart() {
  context_->usable = context_->digest && EVP_DigestInit_ex(context_->digest.get(), EVP_sha512(), nullptr) == 1;
}

bool Sha512Stream::update(const void* data, std::size_t length) {
  if (!context_->usable) return false;
  if (length != 0 && EVP_DigestUpdate(context_->digest.get(), data, length) != 1) context_->usable = false;
  return context_->usable;
}

std::optional<std::string> Sha512Stream::finishBase64() const {
  if (!context_->usable) return std::nullopt;
  // Finishing a copy leaves this stream open to more bytes.
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_->digest.get()) != 1) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(copy.get(), digest, &digestLength) != 1) return std::nullopt;

  // EVP_EncodeBlock writes 4 characters per 3 bytes, padded, plus a NUL.
  std::string encoded(4 * ((digestLength + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                                      static_cast<int>(digestLength));
  encoded.resize(static_cast<std::size_t>(written));
  return encoded;
}

std::optional<std::string> sha512Base64OfBytes(std::string_view bytes) {
  Sha512Stream stream;
  if (!stream.update(bytes.data(), bytes.size())) return std::nullopt;
  return stream.finishBase64();
}

std::optional<std::string> sha512Base64(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;

  Sha512Stream stream;
  std::vector<unsigned char> buffer(chunkSize);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // a directory or an I/O error: not readable
    }
    if (got == 0) break;
    if (!stream.update(buffer.data(), static_cast<std::size_t>(got))) return std::nullopt;
  }
  return stream.finishBase64();
}

}  // namespace morvane::platform
