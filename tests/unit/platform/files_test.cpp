#include "support/scoped_environment.h"
#include "platform/files.h"

#include <csignal>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/uuid.h"
#include "support/case_name.h"
#include "support/files.h"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;

using test_support::readFile;
using test_support::writeFile;

// Lists hidden names as well, since directory_iterator leaves out just "." and "..". A forgotten
// temporary file therefore shows up even if its name starts with a dot.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  // Must stay declared before root_, which is initialized from it; members are built in the order
  // of their declaration.
  const test_support::TemporaryFolder folder_{"files-test-"};
  const fs::path root_ = folder_.path();
};

class TemporaryDirectory : public ::testing::Test {
 protected:
  // The tests overwrite TMPDIR and do not restore it themselves; that is left to this member,
  // which lives as long as the fixture.
  const test_support::ScopedEnvironment savedTmpdir_{"TMPDIR"};
};

TEST_F(TemporaryDirectory, FollowsTmpdirElseTmp) {
  ::setenv("TMPDIR", "/var/folders/xy/T", 1);
  EXPECT_EQ(temporaryDirectory(), fs::path("/var/folders/xy/T"));
  ::setenv("TMPDIR", "", 1);
  // An empty value counts as unset. Taken literally it would be an empty path, and names appended
  // to it would land in the working directory.
  EXPECT_EQ(temporaryDirectory(), fs::path("/tmp"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temporaryDirectory(), fs::path("/tmp"));
}

// A relative $TMPDIR, resolved in the working directory the installer starts in.
struct RelativeTmpdirCase {
  const char* name;
  const char* tmpdir;
  const char* workingDirectory;  // below the test's root
  const char* folder;            // the folder it names, below the test's root
};
void PrintTo(const RelativeTmpdirCase& c, std::ostream* os) { *os << c.name; }

// Lays out start/T, T and elsewhere below the root. T exists at two levels on purpose: a value
// resolved from the wrong folder then finds a real folder, but not the expected one.
class RelativeTmpdir : public ::testing::TestWithParam<RelativeTmpdirCase> {
 protected:
  void SetUp() override {
    savedWorkingDirectory_ = fs::current_path();
    fs::create_directories(root_ / "start" / "T");
    fs::create_directories(root_ / "T");
    fs::create_directories(root_ / "elsewhere");
  }
  // TearDown runs before the fixture's members are destroyed, so the process has left the
  // temporary folder by the time folder_ goes away. It also runs after a failed ASSERT.
  void TearDown() override { fs::current_path(savedWorkingDirectory_); }
  const test_support::ScopedEnvironment savedTmpdir_{"TMPDIR"};
  fs::path savedWorkingDirectory_;
  const test_support::TemporaryFolder folder_{"relative-tmpdir-"};
  const fs::path root_ = folder_.path();
};

TEST_P(RelativeTmpdir, IsResolvedToAnAbsoluteFolderThatStaysTheSame) {
  const RelativeTmpdirCase& c = GetParam();
  fs::current_path(root_ / c.workingDirectory);
  ::setenv("TMPDIR", c.tmpdir, 1);
  const fs::path atStart = temporaryDirectory();
  EXPECT_TRUE(atStart.is_absolute()) << atStart;
  // equivalent() compares the folders themselves, not their spelling, so a result such as
  // start/./T/ is as good as start/T.
  EXPECT_TRUE(fs::equivalent(atStart, root_ / c.folder)) << atStart;

  // The paths made from it go to programs that start in other folders.
  fs::current_path(root_ / "elsewhere");
  // A result left relative would fail here: "T" would now mean elsewhere/T, which does not exist.
  EXPECT_TRUE(fs::equivalent(atStart, root_ / c.folder)) << atStart;
}

// Worked through for the third row: "../T" seen from start is the T directly below the root, not
// start/T.
INSTANTIATE_TEST_SUITE_P(
    Values, RelativeTmpdir,
    ::testing::Values(RelativeTmpdirCase{"plainName", "T", "start", "start/T"},
                      RelativeTmpdirCase{"dotSlash", "./T/", "start", "start/T"},
                      RelativeTmpdirCase{"parent", "../T", "start", "T"},
                      RelativeTmpdirCase{"dot", ".", "start", "start"}),
    test_support::CaseName{});

TEST_F(TemporaryDirectory, RelativeTmpdirWithoutAWorkingDirectoryIsTakenAsUnset) {
  // Asked for now, because the working directory has no path any more once it is removed below.
  const fs::path saved = fs::current_path();
  // temp_directory_path() reads TMPDIR too, so this has to come before TMPDIR is set to "T".
  const fs::path gone = fs::temp_directory_path() / ("removed-cwd-" + randomUUIDString());
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  ::setenv("TMPDIR", "T", 1);
  const fs::path folder = temporaryDirectory();
  // Goes back before the check, so that the process does not stay in a folder that is gone.
  fs::current_path(saved);
  EXPECT_EQ(folder, fs::path("/tmp"));
}

struct UmaskCase {
  const char* name;
  mode_t umask;
};
void PrintTo(const UmaskCase& c, std::ostream* os) { *os << c.name; }
// FilesTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class PrivateDirectoryUnderUmask : public FilesTest, public ::testing::WithParamInterface<UmaskCase> {};

TEST_P(PrivateDirectoryUnderUmask, IsTheOwnersAlone) {
  const fs::path folder = root_ / ("morvane-stage-" + randomUUIDString());
  // The umask holds for the whole process. It is put back right after the call, before an ASSERT
  // can leave the function.
  const mode_t saved = ::umask(GetParam().umask);
  const auto error = createPrivateDirectory(folder);
  ::umask(saved);
  ASSERT_TRUE(error.ok()) << error.error().localizedDescription;
  struct stat info {};
  // lstat() does not follow links, so a link to a folder would not pass for the folder itself.
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask 07777 keeps the setuid, setgid and sticky bits next to the permissions, so the mode
  // has to be exactly 0700 with none of them set.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

// The umask can take bits away but not add any: a folder made with mode 0700 stays 0700 under 022
// or 077, but ends up as 0000 under 0777. The last row therefore passes only if the owner's bits
// are there in spite of the umask.
INSTANTIATE_TEST_SUITE_P(
    Umasks, PrivateDirectoryUnderUmask,
    ::testing::Values(UmaskCase{"umask_000", 0}, UmaskCase{"umask_002_shared_group", 002},
                      UmaskCase{"umask_022", 022}, UmaskCase{"umask_077", 077},
                      UmaskCase{"umask_777_takes_the_owners_bits_too", 0777}),
    test_support::CaseName{});

// Whatever stands at the new name already, the call fails and leaves it, and
// what a symbolic link points at, as it was.
struct ExistingEntryCase {
  const char* name;
  // Puts something at `at`; `elsewhere` is a free name beside it.
  std::function<void(const fs::path& at, const fs::path& elsewhere)> arrange;
};
void PrintTo(const ExistingEntryCase& c, std::ostream* os) { *os << c.name; }
class PrivateDirectoryOverAnEntry : public FilesTest, public ::testing::WithParamInterface<ExistingEntryCase> {};

TEST_P(PrivateDirectoryOverAnEntry, FailsWithEexistAndChangesNothing) {
  const fs::path at = root_ / "morvane-installer-X";
  const fs::path elsewhere = root_ / "prepared";
  GetParam().arrange(at, elsewhere);
  struct stat before {}, elsewhereBefore {};
  ASSERT_EQ(::lstat(at.c_str(), &before), 0);
  // True just for the link to an open directory. In the other rows nothing stands at `elsewhere`,
  // and its absence is part of what must not change.
  const bool elsewhereExisted = ::lstat(elsewhere.c_str(), &elsewhereBefore) == 0;

  const mode_t saved = ::umask(0);
  const auto error = createPrivateDirectory(at);
  ::umask(saved);

  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().domain, ErrorDomain::posix);
  EXPECT_EQ(error.error().code, EEXIST);
  EXPECT_EQ(error.error().localizedDescription, errorFromErrno(EEXIST).localizedDescription);
  struct stat after {};
  ASSERT_EQ(::lstat(at.c_str(), &after), 0);
  // The same inode number speaks against the entry having been removed and made anew, and the same
  // mode against it having been tightened to 0700.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  struct stat elsewhereAfter {};
  // For the dangling link this checks that no folder was made at the place the link points to.
  ASSERT_EQ(::lstat(elsewhere.c_str(), &elsewhereAfter) == 0, elsewhereExisted);
  if (elsewhereExisted) {
    EXPECT_EQ(elsewhereAfter.st_mode, elsewhereBefore.st_mode);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PrivateDirectoryOverAnEntry,
    ::testing::Values(
        ExistingEntryCase{"open_directory",
                          [](const fs::path& at, const fs::path&) {
                            fs::create_directory(at);
                            // Set separately because create_directory() is subject to the umask.
                            // The wide mode makes any tightening by the call visible.
                            fs::permissions(at, fs::perms(0777));
                          }},
        ExistingEntryCase{"file", [](const fs::path& at, const fs::path&) { writeFile(at, "x"); }},
        ExistingEntryCase{"symlink_to_an_open_directory",
                          [](const fs::path& at, const fs::path& elsewhere) {
                            fs::create_directory(elsewhere);
                            fs::permissions(elsewhere, fs::perms(0777));
                            fs::create_directory_symlink(elsewhere, at);
                          }},
        ExistingEntryCase{"dangling_symlink",
                          [](const fs::path& at, const fs::path& elsewhere) {
                            // Nothing is made at `elsewhere`, so the link leads nowhere. A check
                            // that follows links would take the name `at` for free, though an
                            // entry stands there.
                            fs::create_directory_symlink(elsewhere, at);
                          }}),
    test_support::CaseName{});

// A $TMPDIR that names folders not made yet: they are made as mkdir -p
// would, and only the last folder is private.
TEST_F(FilesTest, PrivateDirectoryMakesItsMissingParents) {
  const fs::path folder = root_ / "missing" / "deeper" / "morvane-stage-X";
  const mode_t saved = ::umask(022);
  const auto made = createPrivateDirectory(folder);
  ::umask(saved);
  ASSERT_TRUE(made.ok()) << made.error().localizedDescription;
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((root_ / "missing" / "deeper").c_str(), &info), 0);
  // The parents get the usual mode cut down by the umask: 0777 without 022 is 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  // Made a second time, the final folder already stands there.
  const auto again = createPrivateDirectory(folder);
  // Existing parents are accepted, an existing last folder is not: the caller has to be the one
  // who made it.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, EEXIST);
}

// The parents may go through a link to a folder; not through a file.
TEST_F(FilesTest, PrivateDirectoryParentsThroughALinkButNotAFile) {
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  ASSERT_TRUE(createPrivateDirectory(root_ / "link" / "missing" / "morvane-stage-X").ok());
  // Looks below real, not link, to show that the missing folder was made behind the link.
  EXPECT_TRUE(fs::is_directory(root_ / "real" / "missing" / "morvane-stage-X"));

  writeFile(root_ / "file", "x");
  const auto error = createPrivateDirectory(root_ / "file" / "missing" / "morvane-stage-X");
  ASSERT_FALSE(error.ok());
  // ENOTDIR rather than ENOENT: `file` exists, but nothing can be made below it.
  EXPECT_EQ(error.error().code, ENOTDIR);
}

TEST_F(FilesTest, MoveItemRenamesFilesAndFolders) {
  writeFile(root_ / "archive.zip", "zip bytes");
  EXPECT_TRUE(moveItem(root_ / "archive.zip", root_ / "moved.zip").ok());
  EXPECT_FALSE(fs::exists(root_ / "archive.zip"));
  EXPECT_EQ(readFile(root_ / "moved.zip"), "zip bytes");

  fs::create_directories(root_ / "App.app" / "Contents");
  writeFile(root_ / "App.app" / "Contents" / "Info.plist", "plist");
  EXPECT_TRUE(moveItem(root_ / "App.app", root_ / "Other.app").ok());
  EXPECT_EQ(readFile(root_ / "Other.app" / "Contents" / "Info.plist"), "plist");
}

// A bare rename() would replace an existing destination file without a word, so the refusal has to
// come from moveItem. Both files must keep their contents.
TEST_F(FilesTest, MoveItemNeverOverwrites) {
  writeFile(root_ / "source", "new");
  writeFile(root_ / "destination", "old");
  const auto error = moveItem(root_ / "source", root_ / "destination");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().code, EEXIST);
  EXPECT_EQ(readFile(root_ / "source"), "new");
  EXPECT_EQ(readFile(root_ / "destination"), "old");
}

TEST_F(FilesTest, MoveItemOfAMissingSourceReportsIt) {
  const auto error = moveItem(root_ / "missing", root_ / "destination");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().domain, ErrorDomain::posix);
  EXPECT_EQ(error.error().code, ENOENT);
  EXPECT_EQ(error.error().localizedDescription, errorFromErrno(ENOENT).localizedDescription);
}

// /dev/shm is a tmpfs on Linux; where it is on another file system than the
// temporary folder, rename() says EXDEV and the move copies instead.
TEST_F(FilesTest, MoveItemAcrossFileSystemsCopiesAndRemoves) {
  struct stat here {}, there {};
  // A different st_dev means another file system. Where /dev/shm is missing, not writable or on
  // the same one, the copying path cannot be reached and the test is skipped.
  if (::stat(root_.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  }
  const fs::path other = fs::path("/dev/shm") / ("files-test-" + randomUUIDString());
  fs::create_directories(other / "Contents");
  writeFile(other / "Contents" / "tool", "#!/bin/sh\n");
  // The executable bits and the relative link are what a careless copy loses: it may give the file
  // a default mode, or copy the link's target in place of the link.
  fs::permissions(other / "Contents" / "tool", fs::perms(0755));
  fs::create_symlink("Contents/tool", other / "link");

  const auto error = moveItem(other, root_ / "Moved.app");
  // Cleared before the ASSERT, so that a failed move leaves nothing in /dev/shm, which lies
  // outside the fixture's folder. remove_all() accepts a path that is already gone.
  fs::remove_all(other);
  ASSERT_TRUE(error.ok()) << error.error().localizedDescription;
  EXPECT_EQ(readFile(root_ / "Moved.app" / "Contents" / "tool"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(root_ / "Moved.app" / "Contents" / "tool").permissions(), fs::perms(0755));
  EXPECT_TRUE(fs::is_symlink(root_ / "Moved.app" / "link"));
  // The target has to stay relative as it was, so that the link leads to the tool in the new place
  // and not back to the source.
  EXPECT_EQ(fs::read_symlink(root_ / "Moved.app" / "link"), fs::path("Contents/tool"));
}

TEST_F(FilesTest, ContentsOfDirectoryListsNamesWithoutDots) {
  writeFile(root_ / "MORVANE.app", "");
  fs::create_directory(root_ / "__MACOSX");
  fs::create_directory(root_ / "Second.app");
  const auto listing = contentsOfDirectory(root_);
  ASSERT_TRUE(listing.ok());
  // Directory entries come in no fixed order, hence the comparison as sets. The size check below
  // catches a name listed twice, which a set would hide.
  EXPECT_EQ(std::set<std::string>(listing.value().begin(), listing.value().end()),
            (std::set<std::string>{"MORVANE.app", "__MACOSX", "Second.app"}));
  EXPECT_EQ(listing.value().size(), 3u);
}

TEST_F(FilesTest, ContentsOfDirectoryReportsWhatIsNotAFolder) {
  const auto missing = contentsOfDirectory(root_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);

  writeFile(root_ / "file", "x");
  const auto file = contentsOfDirectory(root_ / "file");
  ASSERT_FALSE(file.ok());
  // A missing folder and a file in its place are told apart by their codes, ENOENT and ENOTDIR.
  EXPECT_EQ(file.error().code, ENOTDIR);
}

TEST_F(FilesTest, WriteAtomicallyCreatesAndReplaces) {
  const fs::path script = root_ / "install.sh";
  EXPECT_TRUE(writeAtomically(script, "#!/bin/bash\nfirst").ok());
  EXPECT_EQ(readFile(script), "#!/bin/bash\nfirst");
  EXPECT_TRUE(writeAtomically(script, "second").ok());
  EXPECT_EQ(readFile(script), "second");
  // After one write that creates and one that replaces, just the final name may be left in the
  // folder.
  EXPECT_EQ(namesIn(root_), std::set<std::string>{"install.sh"});
}

TEST_F(FilesTest, WriteAtomicallyIntoAMissingFolderFails) {
  const auto error = writeAtomically(root_ / "missing" / "install.sh", "text");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().code, ENOENT);
}

// What is in the way here is the final name, not the folder around it, so a temporary file can
// still be made beside it. The failure has to clean that up and leave the folder standing.
TEST_F(FilesTest, WriteAtomicallyOverAFolderFailsAndLeavesNoTemporaryFile) {
  fs::create_directory(root_ / "install.sh");
  const auto error = writeAtomically(root_ / "install.sh", "text");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().code, EISDIR);
  EXPECT_TRUE(fs::is_directory(root_ / "install.sh"));
  EXPECT_EQ(namesIn(root_), std::set<std::string>{"install.sh"});
}

// A write that fails half-way (here: the file size limit, which also stops root)
// must leave the old contents under the final name and no temporary file.
TEST_F(FilesTest, WriteAtomicallyFailingHalfWayKeepsTheOldFile) {
  const fs::path script = root_ / "install.sh";
  writeFile(script, "old contents");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
  // write() fail with EFBIG instead, the code expected below.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Lowers the soft limit alone; the hard limit stays, so the old value can be set again without
  // privileges. Of the 65536 bytes the first 4096 fit, and the write fails after that.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto error = writeAtomically(script, std::string(64 * 1024, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are back before the first check, since the limit would also hit any file the
  // test program itself writes to.
  std::signal(SIGXFSZ, previousHandler);

  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().code, EFBIG);
  EXPECT_EQ(readFile(script), "old contents");
  EXPECT_EQ(namesIn(root_), std::set<std::string>{"install.sh"});
}

TEST_F(FilesTest, SetPosixPermissions) {
  const fs::path script = root_ / "install.sh";
  writeFile(script, "x");
  EXPECT_TRUE(setPosixPermissions(script, 0755).ok());
  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  // chmod() ignores the umask, so the mode is exactly the one asked for, whatever umask the tests
  // run under.
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  const auto error = setPosixPermissions(root_ / "missing", 0755);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().code, ENOENT);
}

// A file's start: never more than asked, never less than it holds, nothing
// through a link or from what is not a regular file.
TEST_F(FilesTest, ReadFileStartReadsUpToTheLimit) {
  const std::string big(100 * 1024 + 7, 'b');
  struct Row {
    std::string contents;
    std::size_t maximum;
    std::string expected;
  };
  for (const Row& row : {Row{"", 16, ""}, Row{"short", 16, "short"}, Row{"exact", 5, "exact"},
                         Row{"longer than asked", 6, "longer"}, Row{big, big.size() + 1, big},
                         Row{big, 70000, big.substr(0, 70000)}, Row{"x", 0, ""}}) {
    const fs::path file = root_ / "start";
    writeFile(file, row.contents);
    const auto bytes = readFileStart(file, row.maximum);
    ASSERT_TRUE(bytes.ok()) << row.maximum;
    EXPECT_EQ(bytes.value(), row.expected) << row.maximum;
  }

  fs::create_symlink(root_ / "start", root_ / "link");
  const auto link = readFileStart(root_ / "link", 16);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().code, ELOOP);
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const auto fifo = readFileStart(root_ / "fifo", 16);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().code, EINVAL);
  const auto missing = readFileStart(root_ / "missing", 16);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
}

// A regular file that holds more than its size says when it is opened (as a
// file that grows while it is read): read on, past the size, to the limit.
TEST_F(FilesTest, ReadFileStartReadsPastTheSizeSeenAtOpen) {
  const fs::path file = "/proc/self/cmdline";
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) {
    GTEST_SKIP() << "no regular file here whose size reads as 0";
  }
  const std::string whole = readFile(file);
  ASSERT_GT(whole.size(), 2u);
  const auto bytes = readFileStart(file, 1 << 20);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), whole);
  const auto start = readFileStart(file, 2);
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start.value(), whole.substr(0, 2));
}

}  // namespace
}  // namespace morvane::platform
