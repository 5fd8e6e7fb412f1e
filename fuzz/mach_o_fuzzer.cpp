// Any bytes as the start of an app's executable: no crash, no read past the
// bytes (the sanitizers), and an answer that holds together: code has one to
// the most architectures a universal header lists, anything else has none,
// and the same bytes with more after them read the same.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/mach_o.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::platform;
  const std::span<const unsigned char> bytes(data, size);
  const MachOHeader header = readMachOHeader(bytes);
  if (header.kind == MachOKind::code) {
    check(!header.architectures.empty() && header.architectures.size() <= kMaximumArchitectures);
    for (const auto& architecture : header.architectures) check(!architectureName(architecture).empty());
    std::vector<unsigned char> longer(bytes.begin(), bytes.end());
    longer.resize(size + 64, 0xAB);
    check(readMachOHeader(longer) == header);
  } else {
    check(header.architectures.empty());
  }
  // The installer reads at most the first kMachOHeaderBytes: they alone decide.
  if (size > kMachOHeaderBytes) check(readMachOHeader(bytes.first(kMachOHeaderBytes)) == header);
  return 0;
}
