#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "staging/stage_archive.h"
#include "support/case_name.h"
#include "support/files.h"
#include "support/zip_bytes.h"

namespace morvane {
namespace {

// Handed in as the archive's own digest. The file's "PK" plays no part in the comparison, so a
// case steers it through expectedDigest alone.
constexpr const char* kDigest = "DIGEST==";

using test_support::zipFolder;
using Found = stage_failure::UnsafeMemberPath::Found;

const std::vector<test_support::ZipEntry> kApp{zipFolder("MORVANE.app/"), zipFolder("MORVANE.app/Contents/")};
const std::string kMembers = test_support::zipListOf(kApp);

// The tools staging runs, as a case gives them: zipinfo's answer, and what
// ditto leaves in the stage folder with its status.
struct StageCase {
  const char* name;
  std::optional<std::string> expectedDigest;
  RunResult zipinfo;
  std::function<int(const std::filesystem::path& stage)> ditto;
  // The failure with what it found; none: staged.
  std::optional<StageFailure> failure;
  std::vector<std::string> toolsRun;
  // The archive's bytes, as our own reader reads them.
  std::string archive = test_support::zipOf(kApp);
};
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

// Plays a good unpack with nothing but the bundle's folders, which is enough for the app to be
// found.
int leavesApp(const std::filesystem::path& stage) {
  std::filesystem::create_directories(stage / "MORVANE.app" / "Contents");
  return 0;
}

class StageArchive : public ::testing::TestWithParam<StageCase> {
 protected:
  // gtest builds a new fixture for each case, so every case starts with its own folder.
  test_support::TemporaryFolder temp{"stage-archive-test-"};
};

TEST_P(StageArchive, StagesTheAppOrSaysWhyNot) {
  const StageCase& c = GetParam();
  const auto archive = temp / "MORVANE-2.0.1-mac.zip";
  test_support::writeFile(archive, c.archive);
  std::vector<std::string> toolsRun;
  std::filesystem::path unpackedInto;
  const ToolRunner run = [&](const std::string& tool, const std::vector<std::string>& arguments,
                             const ToolEnvironment&) -> RunResult {
    toolsRun.push_back(tool);
    if (tool == "/usr/bin/zipinfo") {
      EXPECT_EQ(arguments, (std::vector<std::string>{"-1", archive.string()}));
      return c.zipinfo;
    }
    if (tool == "/usr/bin/ditto") {
      EXPECT_EQ(arguments.size(), 4u);
      unpackedInto = arguments.at(3);
      EXPECT_EQ(arguments, (std::vector<std::string>{"-x", "-k", archive.string(), unpackedInto.string()}));
      return {c.ditto(unpackedInto), ""};
    }
    ADD_FAILURE() << "unexpected tool " << tool;
    return {-1, ""};
  };

  const StageResult staged = stageArchive(archive, kDigest, c.expectedDigest, temp.path(), run);
  EXPECT_EQ(toolsRun, c.toolsRun);
  if (!c.failure) {
    ASSERT_TRUE(staged.ok());
    EXPECT_EQ(staged.value().directory, unpackedInto);
    EXPECT_EQ(staged.value().directory.parent_path(), temp.path());
    EXPECT_TRUE(staged.value().directory.filename().string().starts_with("morvane-stage-"));
    EXPECT_EQ(staged.value().app, unpackedInto / "MORVANE.app");
    EXPECT_EQ(std::filesystem::status(unpackedInto).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    return;
  }
  ASSERT_FALSE(staged.ok());
  const auto* unsafe = std::get_if<stage_failure::UnsafeMemberPath>(&staged.error());
  EXPECT_TRUE(staged.error() == *c.failure) << "another failure, or the same with other values: kind "
                                            << staged.error().index() << ", not " << c.failure->index()
                                            << (unsafe ? ", found " + std::to_string(static_cast<int>(unsafe->found)) +
                                                             " " + unsafe->member
                                                       : std::string());
}

const stage_failure::NoApplication kNoApp;
stage_failure::UnsafeMemberPath unsafe(Found found, std::string member) { return {found, std::move(member)}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, StageArchive,
    ::testing::Values(
        StageCase{"staged", kDigest, {0, kMembers}, leavesApp, std::nullopt, {"/usr/bin/zipinfo", "/usr/bin/ditto"}},
        StageCase{"zipinfo warning is a listing", kDigest, {1, kMembers}, leavesApp, std::nullopt,
                  {"/usr/bin/zipinfo", "/usr/bin/ditto"}},
        StageCase{"no digest in the manifest", std::nullopt, {0, kMembers}, leavesApp,
                  stage_failure::DigestMismatch{std::nullopt, kDigest}, {}},
        StageCase{"another digest", std::string("OTHER=="), {0, kMembers}, leavesApp,
                  stage_failure::DigestMismatch{"OTHER==", kDigest}, {}},
        StageCase{"zipinfo fails", kDigest, {9, "not a zipfile"}, leavesApp,
                  stage_failure::UnpackFailed{"/usr/bin/zipinfo", {9, "not a zipfile"}}, {"/usr/bin/zipinfo"}},
        StageCase{"zipinfo not started", kDigest, {-1, "no such file"}, leavesApp,
                  stage_failure::UnpackFailed{"/usr/bin/zipinfo", {-1, "no such file"}}, {"/usr/bin/zipinfo"}},
        // A list not read whole is unsafe whatever the status: bytes before
        // the archive (status 1) no more excuse a missing list than a clean one.
        StageCase{"a list that was not read", kDigest, {0, ""}, leavesApp, unsafe(Found::listNotRead, ""),
                  {"/usr/bin/zipinfo"}},
        StageCase{"a list not read after a warning", kDigest, {1, ""}, leavesApp, unsafe(Found::listNotRead, ""),
                  {"/usr/bin/zipinfo"}},
        StageCase{"a name that is not UTF-8", kDigest, {1, kMembers + "\xff\xfe/../x\n"}, leavesApp,
                  unsafe(Found::listNotRead, kMembers + "\xff\xfe/../x\n"), {"/usr/bin/zipinfo"}},
        StageCase{"zipinfo lists a name the directory does not hold", kDigest, {0, kMembers + "../escaped\n"},
                  leavesApp, unsafe(Found::listsDiffer, "../escaped"), {"/usr/bin/zipinfo"}},
        StageCase{"a member outside the folder", kDigest, {0, kMembers + "../escaped\n"}, leavesApp,
                  unsafe(Found::nameOutside, "../escaped"), {"/usr/bin/zipinfo"},
                  test_support::zipOf({zipFolder("MORVANE.app/"), zipFolder("MORVANE.app/Contents/"),
                                       test_support::zipFile("../escaped")})},
        StageCase{"a member below a link", kDigest, {0, kMembers + "MORVANE.app/l\nMORVANE.app/l/x\n"}, leavesApp,
                  unsafe(Found::belowLink, "MORVANE.app/l/x"), {"/usr/bin/zipinfo"},
                  test_support::zipOf({zipFolder("MORVANE.app/"), zipFolder("MORVANE.app/Contents/"),
                                       test_support::zipLink("MORVANE.app/l", "/anywhere"),
                                       test_support::zipFile("MORVANE.app/l/x")})},
        StageCase{"an archive our reader cannot read", kDigest, {0, kMembers}, leavesApp,
                  unsafe(Found::directoryNotRead, "too short for an end record (at byte 0)"), {"/usr/bin/zipinfo"}, "PK"},
        StageCase{"ditto fails", kDigest, {0, kMembers}, [](const std::filesystem::path&) { return 1; },
                  stage_failure::UnpackFailed{"/usr/bin/ditto", {1, ""}}, {"/usr/bin/zipinfo", "/usr/bin/ditto"}},
        // What a tool that takes other names than the list leaves.
        StageCase{"ditto leaves more than the members", kDigest, {0, kMembers},
                  [](const std::filesystem::path& stage) {
                    leavesApp(stage);
                    test_support::writeFile(stage / "MORVANE.app" / "escaped", "x");
                    return 0;
                  },
                  unsafe(Found::treeDiffers, "MORVANE.app/escaped"), {"/usr/bin/zipinfo", "/usr/bin/ditto"}},
        StageCase{"no app", kDigest, {0, "README\n"},
                  [](const std::filesystem::path& stage) {
                    test_support::writeFile(stage / "README", "none");
                    return 0;
                  },
                  kNoApp, {"/usr/bin/zipinfo", "/usr/bin/ditto"}, test_support::zipOf({test_support::zipFile("README")})},
        StageCase{"the app is a link", kDigest, {0, "Other/\nMORVANE.app\n"},
                  [](const std::filesystem::path& stage) {
                    std::filesystem::create_directory(stage / "Other");
                    std::filesystem::create_directory_symlink("Other", stage / "MORVANE.app");
                    return 0;
                  },
                  kNoApp, {"/usr/bin/zipinfo", "/usr/bin/ditto"},
                  test_support::zipOf({zipFolder("Other/"), test_support::zipLink("MORVANE.app", "Other")})}),
    test_support::CaseName{});

// With a file where the temporary folder should be, there is nowhere to unpack:
// nothing is unpacked, and the failure says why.
TEST(StageArchiveFolder, ThatCannotBeMadeIsAFailureWithItsError) {
  test_support::TemporaryFolder temp{"stage-archive-test-"};
  test_support::writeFile(temp / "archive.zip", test_support::zipOf(kApp));
  test_support::writeFile(temp / "tmp", "a file");
  std::vector<std::string> toolsRun;
  const ToolRunner run = [&](const std::string& tool, const std::vector<std::string>&, const ToolEnvironment&) {
    toolsRun.push_back(tool);
    return RunResult{0, kMembers};
  };
  const StageResult staged = stageArchive(temp / "archive.zip", kDigest, std::string(kDigest), temp / "tmp", run);
  ASSERT_FALSE(staged.ok());
  const auto* notMade = std::get_if<stage_failure::DirectoryNotMade>(&staged.error());
  ASSERT_NE(notMade, nullptr);
  EXPECT_FALSE(notMade->error.localizedDescription.empty());
  EXPECT_EQ(toolsRun, std::vector<std::string>{"/usr/bin/zipinfo"});
}

}  // namespace
}  // namespace morvane
