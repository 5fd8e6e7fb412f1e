#include "privileged/held_copies.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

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

// Two volumes: the temporary folder and /dev/shm (on Linux a tmpfs, with user
// extended attributes), or none.
bool twoVolumes(const fs::path& here) {
  struct stat tmp {}, shm {};
  return ::stat("/dev/shm", &shm) == 0 && ::stat(here.c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev;
}

// A Trash on another volume than root's folder: the user's own copy, whole,
// and nothing left held.
TEST(HeldCopiesAcrossVolumes, AreCopiedWholeAsTheUser) {
  World world;
  if (!twoVolumes(world.root.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  test_support::TemporaryFolder otherVolume{"../../dev/shm/held-trash-"};
  world.hold(true, false);
  const HeldCopiesResult result = moveHeldCopiesToTrash(world.target, world.work, otherVolume.path(), kNow);
  ASSERT_TRUE(result) << result.error().folder;
  const auto entries = test_support::commandOutput("ls -A '" + otherVolume.path().string() + "'");
  ASSERT_EQ(entries.size(), std::string("MORVANE.20261231235958.app\n").size()) << entries;
  EXPECT_TRUE(isWholeCopy(otherVolume / entries.substr(0, entries.size() - 1), "1.0.0"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(world.work)));
}

#if defined(__linux__)
std::string attribute(const fs::path& path, const char* name) {
  std::string value(70000, '\0');
  const ssize_t length = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  return length < 0 ? "(none)" : value.substr(0, static_cast<std::size_t>(length));
}

void setTimes(const fs::path& path, std::time_t atime, std::time_t mtime) {
  const struct timespec times[2] = {{atime, 123456789}, {mtime, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The times of makeRichCopy's entries, folders after what they hold.
void setRichTimes(const fs::path& bundle) {
  const fs::path contents = bundle / "Contents";
  setTimes(contents / "current", 1000000001, 1000000002);
  setTimes(contents / "Info.plist", 1000000003, 1000000004);
  setTimes(contents / "MacOS/MORVANE", 1000000005, 1000000006);
  setTimes(contents / "Resources/locked/file", 1000000007, 1000000008);
  setTimes(contents / "Resources/locked", 1000000009, 1000000010);
  setTimes(contents / "Resources", 1000000011, 1000000012);
  setTimes(contents / "MacOS", 1000000013, 1000000014);
  setTimes(contents, 1000000015, 1000000016);
  setTimes(bundle, 1000000017, 1000000018);
}

// An old copy with what a copy must keep: attributes (one with NUL bytes,
// as a code signature's are), modes (a read-only file, a folder closed to
// others), times on folders, files and a link, and one file under two names.
void makeRichCopy(const fs::path& bundle) {
  makeCopy(bundle, "1.0.0");
  const fs::path contents = bundle / "Contents";
  fs::create_directories(contents / "Resources/locked");
  test_support::writeFile(contents / "Resources/locked/file", "locked");
  fs::permissions(contents / "Resources/locked/file", fs::perms(0444));
  fs::permissions(contents / "Resources/locked", fs::perms(0710));
  fs::create_hard_link(contents / "MacOS/MORVANE", contents / "MacOS/helper");
  fs::permissions(contents / "Info.plist", fs::perms(0640));
  const std::string signature("\xfa\xde\x0c\x00\x00\x00\x01\x00", 8);
  ASSERT_EQ(::setxattr((contents / "MacOS/MORVANE").c_str(), "user.cs", signature.data(), signature.size(), 0), 0);
  ASSERT_EQ(::setxattr((contents / "Info.plist").c_str(), "user.where", "from here", 9, 0), 0);
  ASSERT_EQ(::setxattr(contents.c_str(), "user.folder", "f", 1, 0), 0);
  setRichTimes(bundle);
}

// What the copy at `bundle` kept of what makeRichCopy made, one line per
// entry: mode, times, attributes, links.
std::string keptOf(const fs::path& bundle) {
  std::string kept;
  const auto describe = [&](const fs::path& relative) {
    struct stat info {};
    const fs::path path = relative.empty() ? bundle : bundle / relative;
    if (::lstat(path.c_str(), &info) != 0) {
      kept += relative.string() + " missing\n";
      return;
    }
    kept += relative.string() + " " + std::to_string(info.st_mode & 0177777) + " " +
            std::to_string(info.st_atim.tv_sec) + "." + std::to_string(info.st_atim.tv_nsec) + " " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + "\n";
  };
  for (const char* relative : {"", "Contents", "Contents/Info.plist", "Contents/current", "Contents/MacOS",
                               "Contents/MacOS/MORVANE", "Contents/Resources", "Contents/Resources/locked",
                               "Contents/Resources/locked/file"}) {
    describe(relative);
  }
  struct stat executable {}, helper {};
  ::lstat((bundle / "Contents/MacOS/MORVANE").c_str(), &executable);
  ::lstat((bundle / "Contents/MacOS/helper").c_str(), &helper);
  kept += "one file under two names: " + std::to_string(executable.st_ino == helper.st_ino && executable.st_nlink == 2) +
          "\n";
  kept += "user.cs " + attribute(bundle / "Contents/MacOS/MORVANE", "user.cs") + "\n";
  kept += "user.where " + attribute(bundle / "Contents/Info.plist", "user.where") + "\n";
  kept += "user.folder " + attribute(bundle / "Contents", "user.folder") + "\n";
  kept += "link " + fs::read_symlink(bundle / "Contents/current").string() + "\n";
  return kept;
}

// Across volumes the copy in the Trash keeps what a Finder copy keeps:
// extended attributes, modes, access and modification times (folders,
// files, links), hard links, links as links.
TEST(HeldCopiesAcrossVolumes, KeepAttributesModesTimesAndHardLinks) {
  World world;
  if (!twoVolumes(world.root.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  test_support::TemporaryFolder otherVolume{"../../dev/shm/held-trash-"};
  world.hold(false, false);
  makeRichCopy(world.work / "held/app/MORVANE.app");
  const std::string before = keptOf(world.work / "held/app/MORVANE.app");
  ASSERT_NE(before.find("one file under two names: 1"), std::string::npos) << before;
  setRichTimes(world.work / "held/app/MORVANE.app");  // reading the link above set its access time
  const HeldCopiesResult result = moveHeldCopiesToTrash(world.target, world.work, otherVolume.path(), kNow);
  ASSERT_TRUE(result) << result.error().folder;
  const auto entries = test_support::commandOutput("ls -A '" + otherVolume.path().string() + "'");
  ASSERT_EQ(entries.size(), std::string("MORVANE.20261231235958.app\n").size()) << entries;
  EXPECT_EQ(keptOf(otherVolume / entries.substr(0, entries.size() - 1)), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(world.work)));
}

// What cannot be kept (an attribute larger than the Trash's file system
// takes: ext4 holds a few kilobytes, a tmpfs far more) fails the copy: it
// is removed, never left in part, and the old copy stays held, whole and
// named, with its attribute.
TEST(HeldCopiesAcrossVolumes, StayHeldWhenAnAttributeCannotBeKept) {
  test_support::TemporaryFolder trashVolume{"held-trash-"};
  if (!twoVolumes(trashVolume.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  test_support::TemporaryFolder heldVolume{"../../dev/shm/held-copies-"};
  World world;
  world.work = heldVolume / ".MORVANE.TEST";
  world.hold(true, false);
  const std::string large(16384, 'x');
  const fs::path plist = world.work / "held/app/MORVANE.app/Contents/Info.plist";
  ASSERT_EQ(::setxattr(plist.c_str(), "user.large", large.data(), large.size(), 0), 0);
  const fs::path probe = trashVolume / "probe";
  test_support::writeFile(probe, "");
  if (::setxattr(probe.c_str(), "user.large", large.data(), large.size(), 0) == 0) {
    GTEST_SKIP() << "the temporary folder's file system takes an attribute of 16 KiB";
  }
  fs::remove(probe);
  const HeldCopiesResult result = moveHeldCopiesToTrash(world.target, world.work, trashVolume.path(), kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().folder, (world.work / "held").string());
  EXPECT_TRUE(fs::is_empty(trashVolume.path())) << test_support::commandOutput("ls -AR '" + trashVolume.path().string() + "'");
  EXPECT_TRUE(isWholeCopy(world.work / "held/app/MORVANE.app", "1.0.0"));
  EXPECT_EQ(attribute(plist, "user.large"), large);
}
#endif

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
