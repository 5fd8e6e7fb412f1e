#include "platform/mach_o.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace morvane::platform {
namespace {

struct HeaderCase {
  const char* name;
  std::string bytes;
  MachOKind kind;
  std::vector<std::string> names = {};  // of the architectures read
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

std::string bytes(std::initializer_list<unsigned> values) {
  std::string text;
  for (unsigned v : values) text += static_cast<char>(v);
  return text;
}

// Headers as real executables begin: the 64-bit thin header of an arm64 and
// of an x86_64 executable (MH_EXECUTE, its load commands, its flags), as
// clang writes them.
const std::string kArm64 = bytes({0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
                                  0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x20, 0x04, 0x00, 0x00, 0x85, 0x00, 0x20, 0x00,
                                  0x00, 0x00, 0x00, 0x00});
const std::string kX86_64 = bytes({0xCF, 0xFA, 0xED, 0xFE, 0x07, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00,
                                   0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x48, 0x07, 0x00, 0x00, 0x85, 0x00, 0x20, 0x00,
                                   0x00, 0x00, 0x00, 0x00});
// An arm64e one: its subtype with the pointer-authentication ABI bit.
const std::string kArm64e = bytes({0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x80, 0x02, 0x00,
                                   0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x20, 0x04, 0x00, 0x00, 0x85, 0x00, 0x20, 0x00,
                                   0x00, 0x00, 0x00, 0x00});
// A 32-bit PowerPC executable: big-endian, a header of 28 bytes.
const std::string kPpc = bytes({0xFE, 0xED, 0xFA, 0xCE, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x02, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x05, 0x4C, 0x00, 0x00, 0x00, 0x85});
// A 32-bit i386 one, little-endian.
const std::string kI386 = bytes({0xCE, 0xFA, 0xED, 0xFE, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00,
                                 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x85, 0x00, 0x00, 0x00});
// The universal header lipo writes for x86_64 and arm64: big-endian, the
// slices 16 KiB aligned (2^14).
const std::string kUniversal = bytes({0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x02,
                                      0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x40, 0x00,
                                      0x00, 0x01, 0x2C, 0x50, 0x00, 0x00, 0x00, 0x0E,
                                      0x01, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00,
                                      0x00, 0x01, 0x2A, 0x60, 0x00, 0x00, 0x00, 0x0E});
// A list written little-endian, for x86_64h and arm64e.
const std::string kUniversalSwapped = bytes({0xBE, 0xBA, 0xFE, 0xCA, 0x02, 0x00, 0x00, 0x00,
           0x07, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00,
           0x50, 0x2C, 0x01, 0x00, 0x0E, 0x00, 0x00, 0x00,
           0x0C, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x80, 0x00, 0x80, 0x01, 0x00,
           0x60, 0x2A, 0x01, 0x00, 0x0E, 0x00, 0x00, 0x00});
// The 64-bit universal header (offsets and sizes of 64 bits), for arm64 alone.
const std::string kUniversal64 = bytes({0xCA, 0xFE, 0xBA, 0xBF, 0x00, 0x00, 0x00, 0x01,
                                        0x01, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2A, 0x60,
                                        0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00});
// A Java class file (version 52): the universal magic, then its version.
const std::string kJavaClass = bytes({0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x34, 0x00, 0x1D, 0x0A, 0x00});

class MachOHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(MachOHeaderTest, ReadsTheArchitectures) {
  const HeaderCase& c = GetParam();
  const MachOHeader header =
      readMachOHeader(std::span(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()));
  EXPECT_EQ(header.kind, c.kind);
  std::vector<std::string> names;
  for (const auto& architecture : header.architectures) names.push_back(architectureName(architecture));
  EXPECT_EQ(names, c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MachOHeaderTest,
    ::testing::Values(
        HeaderCase{"thin arm64", kArm64, MachOKind::code, {"arm64"}},
        HeaderCase{"thin x86_64, code following", kX86_64 + std::string(4096, '\0'), MachOKind::code, {"x86_64"}},
        HeaderCase{"thin arm64e", kArm64e, MachOKind::code, {"arm64e"}},
        HeaderCase{"thin ppc, big-endian", kPpc, MachOKind::code, {"ppc"}},
        HeaderCase{"thin i386, 32-bit", kI386, MachOKind::code, {"i386"}},
        HeaderCase{"universal", kUniversal, MachOKind::code, {"x86_64", "arm64"}},
        HeaderCase{"universal, little-endian", kUniversalSwapped, MachOKind::code, {"x86_64h", "arm64e"}},
        HeaderCase{"universal, 64-bit entries", kUniversal64, MachOKind::code, {"arm64"}},
        HeaderCase{"an unknown type by its number",
                   bytes({0xCE, 0xFA, 0xED, 0xFE, 0x2A, 0, 0, 0, 0, 0, 0, 0}) + std::string(16, '\0'), MachOKind::code,
                   {"cputype 42"}},
        // Cut short, or a count that lies.
        HeaderCase{"thin, cut in its header", kArm64.substr(0, 31), MachOKind::damaged},
        HeaderCase{"thin 32-bit, cut in its header", kI386.substr(0, 27), MachOKind::damaged},
        HeaderCase{"the magic alone", kArm64.substr(0, 4), MachOKind::damaged},
        HeaderCase{"universal without its count", kUniversal.substr(0, 6), MachOKind::damaged},
        HeaderCase{"universal, cut in its second entry", kUniversal.substr(0, 47), MachOKind::damaged},
        HeaderCase{"universal, counting three of two", kUniversal.substr(0, 7) + '\x03' + kUniversal.substr(8),
                   MachOKind::damaged},
        HeaderCase{"universal, counting none", kUniversal.substr(0, 7) + '\x00' + kUniversal.substr(8),
                   MachOKind::damaged},
        HeaderCase{"universal 64, cut in its entry", kUniversal64.substr(0, 39), MachOKind::damaged},
        HeaderCase{"universal, little-endian, a huge count",
                   bytes({0xBE, 0xBA, 0xFE, 0xCA, 0xFF, 0xFF, 0xFF, 0xFF}) + kUniversalSwapped.substr(8),
                   MachOKind::damaged},
        HeaderCase{"universal 64, a count above any", kUniversal64.substr(0, 7) + '\x21' + kUniversal64.substr(8),
                   MachOKind::damaged},
        // No Mach-O.
        HeaderCase{"a script", "#!/bin/bash\nexec \"$0.real\" \"$@\"\n", MachOKind::notMachO},
        HeaderCase{"empty", "", MachOKind::notMachO},
        HeaderCase{"three bytes", kArm64.substr(0, 3), MachOKind::notMachO},
        HeaderCase{"an ELF executable", bytes({0x7F, 'E', 'L', 'F', 2, 1, 1, 0}) + std::string(24, '\0'),
                   MachOKind::notMachO},
        HeaderCase{"a Java class", kJavaClass, MachOKind::notMachO}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace morvane::platform
