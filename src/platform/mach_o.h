#pragma once
// What code an executable holds, read from its Mach-O header: a thin header
// (one architecture, 32 or 64 bits, either byte order) or a universal one
// (its list of architectures, 32- or 64-bit entries, either byte order).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace morvane::platform {

namespace cpu_type {
inline constexpr std::int32_t abi64 = 0x01000000;
inline constexpr std::int32_t x86 = 7;
inline constexpr std::int32_t x86_64 = x86 | abi64;
inline constexpr std::int32_t arm = 12;
inline constexpr std::int32_t arm64 = arm | abi64;
inline constexpr std::int32_t arm64_32 = arm | 0x02000000;
inline constexpr std::int32_t powerpc = 18;
inline constexpr std::int32_t powerpc64 = powerpc | abi64;
}  // namespace cpu_type

struct MachOArchitecture {
  std::int32_t cpuType = 0;
  std::int32_t cpuSubtype = 0;  // with its capability bits (the top eight)
  bool operator==(const MachOArchitecture&) const = default;
};

enum class MachOKind {
  notMachO,  // no Mach-O magic (a script, say), or a Java class file, which starts as a universal header does
  damaged,   // a Mach-O magic, then less than its header needs or a count no universal file has
  code,      // the architectures are read
};

struct MachOHeader {
  MachOKind kind = MachOKind::notMachO;
  std::vector<MachOArchitecture> architectures;  // code: one or more, in the file's order
  bool operator==(const MachOHeader&) const = default;
};

// A universal file lists at most this many architectures; a count above it
// is no Mach-O file's (and, with the big-endian 32-bit magic, the version
// field of a Java class file, 45 or more).
inline constexpr std::uint32_t kMaximumArchitectures = 32;
// The bytes at the start of a file that any header of at most that many
// architectures fits in.
inline constexpr std::size_t kMachOHeaderBytes = 8 + kMaximumArchitectures * 32;

// Reads the header at the start of `bytes` (the whole file, or its first
// kMachOHeaderBytes).
MachOHeader readMachOHeader(std::span<const unsigned char> bytes);

// arm64, arm64e, x86_64, x86_64h, i386, arm, arm64_32, ppc, ppc64; another
// type as "cputype N".
std::string architectureName(const MachOArchitecture& architecture);

}  // namespace morvane::platform
