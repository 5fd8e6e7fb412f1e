#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {

// SHA-512 of a byte stream fed piece by piece, Base64 encoded (88 characters
// with padding) when it ends. Used on one thread at a time.
class Sha512Stream {
 public:
  Sha512Stream();
  ~Sha512Stream();
  Sha512Stream(const Sha512Stream&) = delete;
  Sha512Stream& operator=(const Sha512Stream&) = delete;

  // Appends bytes; false when the digest can no longer be computed (then
  // finish() gives none until restart()).
  bool update(const void* data, std::size_t length);
  // Forgets everything fed so far: the digest of an empty stream again.
  void restart();
  // The digest of everything fed since the start or the last restart; the
  // stream can be fed on afterwards. None after a failure.
  std::optional<std::string> finishBase64() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// SHA-512 of the whole file, Base64 encoded (88 characters with padding).
// Streams the file in large chunks; none when the file cannot be read.
std::optional<std::string> sha512Base64(const std::filesystem::path& file);

// SHA-512 of `bytes`, Base64 encoded as above; none only when the library
// cannot make its context.
std::optional<std::string> sha512Base64OfBytes(std::string_view bytes);

}  // namespace morvane::platform
