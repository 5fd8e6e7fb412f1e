#include "privileged/held_copies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <ostream>

#include "support/case_name.h"
#include "support/files.h"
#include "support/scoped_environment.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// 2026-12-31 23:59:58 UTC.
constexpr std::time_t kNow = 1798761598;
constexpr const char* kStamp = "20261231235958";

// An app folder as root's script leaves one: an Info.plist, an executable, a link.
void makeCopy(const fs::path& bundle, const std::string& version) {
  fs::create_directories(bundle / "Contents/MacOS");
  test_support::writeFile(bundle / "Contents/Info.plist", version);
  test_support::writeFile(bundle / "Contents/MacOS/MORVANE", "#!/bin/sh\n");
  fs::permissions(bundle / "Contents/MacOS/MORVANE", fs::perms(0755));
  fs::create_symlink("Info.plist", bundle / "Contents/current");
}

bool isWholeCopy(const fs::path& bundle, const std::string& version) {
  struct stat info {};
  return test_support::readFile(bundle / "Contents/Info.plist") == version &&
         ::stat((bundle / "Contents/MacOS/MORVANE").c_str(), &info) == 0 && (info.st_mode & 07777) == 0755 &&
         fs::is_symlink(bundle / "Contents/current") && fs::read_symlink(bundle / "Contents/current") == "Info.plist";
}

struct World {
  test_support::TemporaryFolder root{"held-copies-"};
  InstallTarget target;
  fs::path work;
  fs::path trash;
  World() {
    target.appName = "MORVANE";
    target.legacyAppName = "Morvane Desktop";
    target.installPath = (root / "Applications/MORVANE.app").string();
    target.legacyInstallPath = (root / "Applications/Morvane Desktop.app").string();
    fs::create_directories(root / "Applications");
    work = root / "Applications/.MORVANE.TEST";
    trash = root / "Users/me/.Trash";
    fs::create_directories(trash);
  }
  // The folder as root hands it over: held/app and held/legacy, each with
  // its copy when asked.
  void hold(bool current, bool legacy) {
    fs::create_directories(work / "held/app");
    fs::create_directories(work / "held/legacy");
    if (current) makeCopy(work / "held/app/MORVANE.app", "1.0.0");
    if (legacy) makeCopy(work / "held/legacy/Morvane Desktop.app", "0.9.0");
  }
};

struct HeldCase {
  const char* name;
  std::function<void(World&)> arrange;
  bool moved;  // false: kept, the folder named
  std::function<void(World&)> check;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldCopies : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldCopies, GoToTheTrashOrStayWholeAndNamed) {
  test_support::ScopedEnvironment zone("TZ", "UTC");
  tzset();
  World world;
  GetParam().arrange(world);
  const HeldCopiesResult result = moveHeldCopiesToTrash(world.target, world.work, world.trash, kNow);
  tzset();
  EXPECT_EQ(static_cast<bool>(result), GetParam().moved);
  if (result) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(world.work))) << "root's emptied folder is left";
  } else {
    EXPECT_EQ(result.error().folder, (world.work / "held").string());
  }
  GetParam().check(world);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, HeldCopies,
    ::testing::Values(
        HeldCase{"nothing was held", [](World&) {}, true,
                 [](World& w) { EXPECT_TRUE(fs::is_empty(w.trash)); }},
        HeldCase{"the current copy", [](World& w) { w.hold(true, false); }, true,
                 [](World& w) {
                   EXPECT_TRUE(isWholeCopy(w.trash / (std::string("MORVANE.") + kStamp + ".app"), "1.0.0"));
                 }},
        HeldCase{"both copies, each under its own name", [](World& w) { w.hold(true, true); }, true,
                 [](World& w) {
                   EXPECT_TRUE(isWholeCopy(w.trash / (std::string("MORVANE.") + kStamp + ".app"), "1.0.0"));
                   EXPECT_TRUE(isWholeCopy(w.trash / (std::string("Morvane Desktop.") + kStamp + ".app"), "0.9.0"));
                 }},
        HeldCase{"a name taken in the Trash",
                 [](World& w) {
                   w.hold(true, false);
                   fs::create_directories(w.trash / (std::string("MORVANE.") + kStamp + ".app/mine"));
                 },
                 true,
                 [](World& w) {
                   EXPECT_TRUE(isWholeCopy(w.trash / (std::string("MORVANE.") + kStamp + "-2.app"), "1.0.0"));
                   EXPECT_EQ(test_support::commandOutput("ls -A '" + (w.trash / (std::string("MORVANE.") + kStamp +
                                                                                  ".app")).string() + "'"),
                             "mine\n");
                 }},
        HeldCase{"a Trash that is a link",
                 [](World& w) {
                   w.hold(true, false);
                   fs::remove(w.trash);
                   fs::create_directories(w.root / "elsewhere");
                   fs::create_directory_symlink(w.root / "elsewhere", w.trash);
                 },
                 false,
                 [](World& w) {
                   EXPECT_TRUE(isWholeCopy(w.work / "held/app/MORVANE.app", "1.0.0"));
                   EXPECT_TRUE(fs::is_empty(w.root / "elsewhere"));
                 }},
        HeldCase{"a Trash that is gone",
                 [](World& w) {
                   w.hold(false, true);
                   fs::remove(w.trash);
                 },
                 false,
                 [](World& w) { EXPECT_TRUE(isWholeCopy(w.work / "held/legacy/Morvane Desktop.app", "0.9.0")); }}),
    test_support::CaseName{});

// A Trash on another volume than root's folder: the user's own copy, whole,
// and nothing left held.
TEST(HeldCopiesAcrossVolumes, AreCopiedWholeAsTheUser) {
  struct stat tmp {}, shm {};
  World world;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(world.root.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  test_support::TemporaryFolder otherVolume{"../../dev/shm/held-trash-"};
  world.hold(true, false);
  const HeldCopiesResult result = moveHeldCopiesToTrash(world.target, world.work, otherVolume.path(), kNow);
  ASSERT_TRUE(result) << result.error().folder;
  const auto entries = test_support::commandOutput("ls -A '" + otherVolume.path().string() + "'");
  ASSERT_EQ(entries.size(), std::string("MORVANE.20261231235958.app\n").size()) << entries;
  EXPECT_TRUE(isWholeCopy(otherVolume / entries.substr(0, entries.size() - 1), "1.0.0"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(world.work)));
}

// Every folder of root's handed over beside the install path: this
// install's and one an earlier install left; nothing else there.
TEST(HandedOverCopies, AreThisInstallsAndThoseEarlierOnesLeft) {
  test_support::ScopedEnvironment zone("TZ", "UTC");
  tzset();
  World world;
  world.hold(true, false);
  const fs::path earlier = world.root / "Applications/.MORVANE.EARLIER";
  makeCopy(earlier / "held/legacy/Morvane Desktop.app", "0.8.0");
  const fs::path unrelated = world.root / "Applications/.Other.X";
  makeCopy(unrelated / "held/app/MORVANE.app", "0.1.0");
  const HeldCopiesResult result = moveHandedOverCopiesToTrash(world.target, world.trash, kNow);
  tzset();
  ASSERT_TRUE(result) << result.error().folder;
  EXPECT_TRUE(isWholeCopy(world.trash / (std::string("MORVANE.") + kStamp + ".app"), "1.0.0"));
  EXPECT_TRUE(isWholeCopy(world.trash / (std::string("Morvane Desktop.") + kStamp + ".app"), "0.8.0"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(world.work)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(earlier)));
  EXPECT_TRUE(isWholeCopy(unrelated / "held/app/MORVANE.app", "0.1.0"));
}

}  // namespace
}  // namespace morvane
