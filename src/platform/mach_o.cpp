#include "platform/mach_o.h"

namespace morvane::platform {
namespace {

enum class Order { big, little };

std::uint32_t word(std::span<const unsigned char> bytes, std::size_t at, Order order) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(bytes[at + i]); };
  if (order == Order::big) return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  return b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}

MachOArchitecture architectureAt(std::span<const unsigned char> bytes, std::size_t at, Order order) {
  return {static_cast<std::int32_t>(word(bytes, at, order)), static_cast<std::int32_t>(word(bytes, at + 4, order))};
}

// The magic numbers as the first four bytes read big-endian.
constexpr std::uint32_t kThin32 = 0xFEEDFACE;
constexpr std::uint32_t kThin64 = 0xFEEDFACF;
constexpr std::uint32_t kThin32Swapped = 0xCEFAEDFE;
constexpr std::uint32_t kThin64Swapped = 0xCFFAEDFE;
constexpr std::uint32_t kUniversal32 = 0xCAFEBABE;
constexpr std::uint32_t kUniversal64 = 0xCAFEBABF;
constexpr std::uint32_t kUniversal32Swapped = 0xBEBAFECA;
constexpr std::uint32_t kUniversal64Swapped = 0xBFBAFECA;

// A thin header: magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds,
// flags, and in the 64-bit form a reserved word.
MachOHeader thin(std::span<const unsigned char> bytes, Order order, std::size_t headerBytes) {
  if (bytes.size() < headerBytes) return {MachOKind::damaged, {}};
  return {MachOKind::code, {architectureAt(bytes, 4, order)}};
}

// A universal header: magic, the count, then per architecture cputype,
// cpusubtype, offset, size, align (five words), or in the 64-bit form with an
// offset and a size of 64 bits and a reserved word (32 bytes).
MachOHeader universal(std::span<const unsigned char> bytes, Order order, std::size_t entryBytes, bool maybeJava) {
  if (bytes.size() < 8) return {MachOKind::damaged, {}};
  const std::uint32_t count = word(bytes, 4, order);
  if (count > kMaximumArchitectures) return {maybeJava ? MachOKind::notMachO : MachOKind::damaged, {}};
  if (count == 0 || bytes.size() < 8 + count * entryBytes) return {MachOKind::damaged, {}};
  MachOHeader header{MachOKind::code, {}};
  for (std::uint32_t i = 0; i < count; ++i) header.architectures.push_back(architectureAt(bytes, 8 + i * entryBytes, order));
  return header;
}

}  // namespace

MachOHeader readMachOHeader(std::span<const unsigned char> bytes) {
  if (bytes.size() < 4) return {MachOKind::notMachO, {}};
  switch (word(bytes, 0, Order::big)) {
    case kThin32: return thin(bytes, Order::big, 28);
    case kThin64: return thin(bytes, Order::big, 32);
    case kThin32Swapped: return thin(bytes, Order::little, 28);
    case kThin64Swapped: return thin(bytes, Order::little, 32);
    case kUniversal32: return universal(bytes, Order::big, 20, true);
    case kUniversal64: return universal(bytes, Order::big, 32, false);
    case kUniversal32Swapped: return universal(bytes, Order::little, 20, false);
    case kUniversal64Swapped: return universal(bytes, Order::little, 32, false);
    default: return {MachOKind::notMachO, {}};
  }
}

std::string architectureName(const MachOArchitecture& architecture) {
  const std::int32_t subtype = architecture.cpuSubtype & 0x00FFFFFF;
  switch (architecture.cpuType) {
    case cpu_type::x86: return "i386";
    case cpu_type::x86_64: return subtype == 8 ? "x86_64h" : "x86_64";
    case cpu_type::arm: return "arm";
    case cpu_type::arm64: return subtype == 2 ? "arm64e" : "arm64";
    case cpu_type::arm64_32: return "arm64_32";
    case cpu_type::powerpc: return "ppc";
    case cpu_type::powerpc64: return "ppc64";
    default: return "cputype " + std::to_string(architecture.cpuType);
  }
}

}  // namespace morvane::platform
