// The sandbox's own blockmap writer, run by sandbox/make-release.
//
//   make-blockmap ARCHIVE BLOCKMAP
// Cuts ARCHIVE into content-defined blocks and writes BLOCKMAP, gzip of
//   {"version":"2","files":[{"name":"file","offset":0,
//                            "checksums":["…",…],"sizes":[…]}]}
// The cut points come from a gear hash (a 64-bit rolling value, shifted one
// bit and added a per-byte constant at each byte, so it depends on the last
// 64 bytes only): a block ends where the value's top 15 bits are zero, at
// least 8 KiB and at most 128 KiB after the block's start (about 40 KiB on
// average). A cut depends on the bytes just before it and nowhere else, so a
// change to a few files of a zip (which stores files in order) changes the
// blocks around them and leaves the others as they were. A block's checksum
// is the Base64 (with padding) of the first 18 bytes of its SHA-256: 24
// characters. The same archive always gives the same file (the gzip header
// carries no time). Status 0 written, 1 a file could not be read or written,
// 2 usage.
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMinimumBlock = 8 * 1024;
constexpr std::uint64_t kMaximumBlock = 128 * 1024;
constexpr std::uint64_t kCutMask = 0x7FFFULL << 49;  // the top 15 bits: 1 in 32768
constexpr std::size_t kChecksumBytes = 18;

// 256 fixed pseudo-random values, the same on every run (splitmix64 from a
// fixed seed).
std::array<std::uint64_t, 256> gearTable() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x6d6f7276616e6531ULL;
  for (auto& value : table) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    value = z ^ (z >> 31);
  }
  return table;
}

std::string base64(const unsigned char* bytes, std::size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < length; i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (i + 1 < length ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                            (i + 2 < length ? std::uint32_t{bytes[i + 2]} : 0);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < length ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < length ? alphabet[n & 63] : '=';
  }
  return out;
}

struct DigestContext {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  void start() { EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr); }
  void add(const unsigned char* bytes, std::size_t length) { EVP_DigestUpdate(context.get(), bytes, length); }
  std::string checksum() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return base64(digest, kChecksumBytes);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make-blockmap ARCHIVE BLOCKMAP\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "make-blockmap: cannot read " << argv[1] << "\n";
    return 1;
  }
  const auto gear = gearTable();
  std::vector<std::string> checksums;
  std::vector<std::uint64_t> sizes;
  DigestContext digest;
  digest.start();
  std::uint64_t blockLength = 0;
  std::uint64_t hash = 0;
  std::vector<unsigned char> buffer(1 << 20);
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    std::size_t blockStart = 0;  // in the buffer
    for (std::size_t i = 0; i < got; ++i) {
      hash = (hash << 1) + gear[buffer[i]];
      ++blockLength;
      if ((blockLength >= kMinimumBlock && (hash & kCutMask) == 0) || blockLength == kMaximumBlock) {
        digest.add(buffer.data() + blockStart, i + 1 - blockStart);
        checksums.push_back(digest.checksum());
        sizes.push_back(blockLength);
        digest.start();
        blockStart = i + 1;
        blockLength = 0;
        hash = 0;
      }
    }
    digest.add(buffer.data() + blockStart, got - blockStart);
  }
  if (in.bad()) {
    std::cerr << "make-blockmap: cannot read " << argv[1] << "\n";
    return 1;
  }
  if (blockLength > 0) {
    checksums.push_back(digest.checksum());
    sizes.push_back(blockLength);
  }

  std::string json = R"({"version":"2","files":[{"name":"file","offset":0,"checksums":[)";
  for (std::size_t i = 0; i < checksums.size(); ++i) json += (i ? ",\"" : "\"") + checksums[i] + "\"";
  json += R"(],"sizes":[)";
  for (std::size_t i = 0; i < sizes.size(); ++i) json += (i ? "," : "") + std::to_string(sizes[i]);
  json += "]}]}";

  gzFile out = gzopen(argv[2], "wb9");
  if (!out) {
    std::cerr << "make-blockmap: cannot write " << argv[2] << "\n";
    return 1;
  }
  const bool written = gzwrite(out, json.data(), static_cast<unsigned>(json.size())) == static_cast<int>(json.size());
  if (gzclose(out) != Z_OK || !written) {
    std::cerr << "make-blockmap: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
