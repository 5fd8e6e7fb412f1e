#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "unit/checks/check_harness.h"

namespace morvane {
namespace {

using test_support::CheckCase;
using test_support::FakeTools;

class ProcessorCheck : public test_support::CheckTest {};

TEST_P(ProcessorCheck, PassesCodeThisMacRuns) { expectAsTheCaseSays(&checkProcessor); }

// The 64-bit thin header, little-endian, of an executable of one architecture
// (MH_EXECUTE, a few load commands).
std::string thin(std::uint8_t type, std::uint8_t subtype) {
  return std::string("\xCF\xFA\xED\xFE", 4) + std::string{static_cast<char>(type), 0, 0, 1} +
         std::string{static_cast<char>(subtype), 0, 0, 0} + std::string("\x02\x00\x00\x00\x11\x00\x00\x00", 8) +
         std::string("\x20\x04\x00\x00\x85\x00\x20\x00\x00\x00\x00\x00", 12);
}
const std::string kArm64 = thin(0x0C, 0x00);
const std::string kArm64e = thin(0x0C, 0x02);
const std::string kX86_64 = thin(0x07, 0x03);
const std::string kX86_64h = thin(0x07, 0x08);
// A universal header (big-endian) for i386 and ppc, both 32-bit.
const std::string kI386AndPpc("\xCA\xFE\xBA\xBE\x00\x00\x00\x02"
                              "\x00\x00\x00\x07\x00\x00\x00\x03\x00\x00\x10\x00\x00\x00\x20\x00\x00\x00\x00\x0C"
                              "\x00\x00\x00\x12\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x20\x00\x00\x00\x00\x0C",
                              48);

std::map<std::string, std::string> named(const char* executable) { return {{"CFBundleExecutable", executable}}; }
const auto kMorvane = named("MORVANE");
std::map<std::string, RunResult> intel() { return {{FakeTools::sysctl, {1, "sysctl: unknown oid 'hw.optional.arm64'"}}}; }
CheckFailure refusedOn(Processor processor, std::vector<std::string> held) {
  return check_failure::NoCodeForThisProcessor{processor, std::move(held)};
}

const std::vector<std::string> kNameOnly{"PlistBuddy CFBundleExecutable"};
const std::vector<std::string> kNameAndProcessor{"PlistBuddy CFBundleExecutable", "/usr/sbin/sysctl -n hw.optional.arm64"};

// This Mac: Apple silicon unless the case says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Executables, ProcessorCheck,
    ::testing::Values(
        CheckCase{"arm64 on Apple silicon", kMorvane, std::nullopt, kNameAndProcessor, {}, kArm64},
        CheckCase{"x86_64 on Apple silicon, for Rosetta", kMorvane, std::nullopt, kNameAndProcessor, {}, kX86_64},
        CheckCase{"universal on Apple silicon", kMorvane, std::nullopt, kNameAndProcessor, {},
                  FakeTools().stagedExecutable},
        CheckCase{"universal on Intel", kMorvane, std::nullopt, kNameAndProcessor, intel(),
                  FakeTools().stagedExecutable},
        CheckCase{"arm64 on Intel", kMorvane, refusedOn(Processor::intel, {"arm64"}), kNameAndProcessor, intel(),
                  kArm64},
        CheckCase{"arm64e on Intel, which says 0", kMorvane, refusedOn(Processor::intel, {"arm64e"}),
                  kNameAndProcessor, {{FakeTools::sysctl, {0, "0\n"}}}, kArm64e},
        CheckCase{"x86_64 on Intel", kMorvane, std::nullopt, kNameAndProcessor, intel(), kX86_64},
        CheckCase{"x86_64h on Intel", kMorvane, std::nullopt, kNameAndProcessor, intel(), kX86_64h},
        CheckCase{"i386 and ppc on Apple silicon", kMorvane, refusedOn(Processor::appleSilicon, {"i386", "ppc"}),
                  kNameAndProcessor, {}, kI386AndPpc},
        CheckCase{"i386 and ppc on Intel", kMorvane, refusedOn(Processor::intel, {"i386", "ppc"}), kNameAndProcessor,
                  intel(), kI386AndPpc},
        CheckCase{"under another name", named("Morvane Helper"), refusedOn(Processor::intel, {"arm64"}),
                  kNameAndProcessor, intel(), kArm64},
        // Nothing to refuse: macOS itself says what is wrong with these.
        CheckCase{"a script", kMorvane, std::nullopt, kNameOnly, intel(), "#!/bin/bash\nexec true\n"},
        CheckCase{"an empty file", kMorvane, std::nullopt, kNameOnly, intel(), ""},
        CheckCase{"a header cut short", kMorvane, std::nullopt, kNameOnly, intel(), kArm64.substr(0, 20)},
        CheckCase{"no such file", kMorvane, std::nullopt, kNameOnly, intel()},
        CheckCase{"no executable named", {}, std::nullopt, kNameOnly, intel()},
        CheckCase{"a name out of its folder", named("../../../../bin/tool"), std::nullopt, kNameOnly, intel()},
        CheckCase{"the processor unknown", kMorvane, std::nullopt, kNameAndProcessor,
                  {{FakeTools::sysctl, {-1, "not started: the installer is ending"}}}, kArm64},
        CheckCase{"the processor an odd answer", kMorvane, std::nullopt, kNameAndProcessor,
                  {{FakeTools::sysctl, {0, "yes\n"}}}, kArm64}),
    test_support::CaseName{});

// The executable is read without following a link, and only when it is a
// regular file: a FIFO would hold the installer.
TEST(ProcessorCheckFiles, NeitherALinkNorAFifoIsRead) {
  for (const char* kind : {"link", "fifo"}) {
    SCOPED_TRACE(kind);
    test_support::TemporaryFolder stage("morvane-check-");
    const auto macOS = stage / "MORVANE.app" / "Contents" / "MacOS";
    std::filesystem::create_directories(macOS);
    test_support::writeFile(stage / "arm64", kArm64);
    if (std::string(kind) == "link") {
      std::filesystem::create_symlink(stage / "arm64", macOS / "MORVANE");
    } else {
      ASSERT_EQ(::mkfifo((macOS / "MORVANE").c_str(), 0600), 0);
    }
    FakeTools tools;
    tools.plist[(stage / "MORVANE.app").string() + ":CFBundleExecutable"] = "MORVANE";
    tools.arm64 = {0, "0\n"};
    EXPECT_TRUE(checkProcessor(CheckedApp{stage / "MORVANE.app", kTestBundleId, test_support::testRelease(),
                                          tools.runner()})
                    .ok());
    EXPECT_EQ(tools.toolsCalled(), std::vector<std::string>{FakeTools::plistBuddy});
  }
}

}  // namespace
}  // namespace morvane
