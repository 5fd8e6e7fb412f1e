// Prints the Base64 SHA-512 of one file as the installer computes it when it
// verifies an archive, to time it beside `openssl dgst -sha512` and `sha512sum`.
//
//   bench_digest FILE

#include <cstdio>

#include "platform/digest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const auto digest = morvane::platform::sha512Base64(argv[1]);
  if (!digest) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::printf("%s\n", digest->c_str());
  return 0;
}
