#include "download/download_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::writeFile;

const CachedRelease kRelease{"https://updates.morvane.example/updates/MORVANE-2.0.1-mac.zip", "ZGlnZXN0", 10};

std::string record(const std::string& whole, const std::string& size = "10",
                   const std::string& validator = "\"v1\"") {
  return "morvane-installer-cache 1\nurl " + kRelease.url + "\nsha512 " + kRelease.sha512Base64 + "\nsize " + size +
         "\nvalidator " + validator + "\nwhole " + whole + "\n";
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class DownloadCacheTest : public ::testing::Test {
 public:
  const test_support::TemporaryFolder home{"morvane-cache-test-"};
  const fs::path folder = home / "Library" / "Caches" / "com.morvane.installer";
};

TEST_F(DownloadCacheTest, OpensOnlyAFolderOfItsOwnAndMakesIt0700) {
  ASSERT_TRUE(DownloadCache::open(folder));
  EXPECT_EQ(modeOf(folder), 0700u);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(DownloadCache::open(folder));
  EXPECT_EQ(modeOf(folder), 0700u) << "a folder of its own with another mode is set back";

  const fs::path elsewhere = home / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path link = home / "linked";
  fs::create_directory_symlink(elsewhere, link);
  EXPECT_FALSE(DownloadCache::open(link)) << "a link is never followed";
  writeFile(home / "a-file", "x");
  EXPECT_FALSE(DownloadCache::open(home / "a-file"));
  EXPECT_FALSE(DownloadCache::open("relative/folder"));
  if (::geteuid() == 0) {
    fs::create_directory(home / "others");
    ASSERT_EQ(::chown((home / "others").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(DownloadCache::open(home / "others")) << "another account's folder";
  }
}

// What is kept counts only with a record that reads and a file that fits it;
// anything else is nothing kept, and goes.
struct KeptCase {
  std::string name;
  std::optional<std::string> recordText;
  std::optional<std::string> fileBytes;
  bool kept;
  bool whole = false;
};

TEST_F(DownloadCacheTest, AKeptDownloadCountsOnlyWhenItsRecordReadsAndItsFileFits) {
  const std::vector<KeptCase> cases = {
      {"a part", record("0"), "PK\x03\x04", true},
      {"a whole file", record("1"), "0123456789", true, true},
      {"a whole file of another size", record("1"), "012345678", false},
      {"a part longer than the release", record("0"), "0123456789A", false},
      {"a part without a validator", record("0", "10", ""), "PK", false},
      {"no record", std::nullopt, "PK", false},
      {"no file", record("0"), std::nullopt, false},
      {"a record cut short", record("0").substr(0, record("0").size() - 1), "PK", false},
      {"another head", "morvane-installer-cache 2" + record("0").substr(25), "PK", false},
      {"a size that is no number", record("0", "1O"), "PK", false},
      {"a size of zero", record("0", "0"), "", false},
      {"a whole flag of neither", record("yes"), "PK", false},
      {"a line more", record("0") + "extra 1\n", "PK", false},
      {"empty", "", "PK", false},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.recordText) writeFile(folder / "download.record", *c.recordText);
    if (c.fileBytes) writeFile(folder / "download.zip", *c.fileBytes);
    auto cache = DownloadCache::open(folder);
    ASSERT_TRUE(cache);
    const auto kept = cache->download();
    EXPECT_EQ(kept.has_value(), c.kept);
    if (kept) {
      EXPECT_EQ(kept->release, kRelease);
      EXPECT_EQ(kept->whole, c.whole);
      EXPECT_EQ(kept->file, folder / "download.zip");
      EXPECT_EQ(kept->length, static_cast<std::int64_t>(c.fileBytes->size()));
      EXPECT_EQ(kept->validator, "\"v1\"");
    } else {
      EXPECT_TRUE(names(folder).empty()) << "what does not count is removed";
    }
  }
}

TEST_F(DownloadCacheTest, OpeningRemovesEverythingButTheTwoEntries) {
  fs::create_directories(folder / "a-folder");
  writeFile(folder / "morvane-download-Ab12Cd", "left by a download that ended with its process");
  writeFile(folder / ".download.record.TEMP", "a write that was cut");
  writeFile(folder / "download.record", record("0"));
  writeFile(folder / "download.zip", "PK");
  writeFile(folder / "installed.zip", "an archive without its record");
  ASSERT_TRUE(DownloadCache::open(folder));
  EXPECT_EQ(names(folder), (std::vector<std::string>{"download.record", "download.zip"}));
}

// A download's file takes the cache's name beside its writer's; it replaces
// the download kept before, and once installed replaces the archive
// installed before: never more than two archives.
TEST_F(DownloadCacheTest, ADownloadIsKeptThenBecomesTheInstalledArchive) {
  auto cache = DownloadCache::open(folder);
  ASSERT_TRUE(cache);
  writeFile(folder / "installed.zip", "older one!");
  writeFile(folder / "installed.record", record("1"));
  writeFile(folder / "download.zip", "another release's part");
  writeFile(folder / "download.record", record("0"));

  const fs::path writing = folder / "morvane-download-XYZ";
  writeFile(writing, "01234");
  ASSERT_TRUE(cache->keepDownload(writing, kRelease, "\"v2\"", false));
  writeFile(writing, "0123456789");  // the writer goes on: the same file
  auto kept = cache->download();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->whole);
  EXPECT_EQ(kept->validator, "\"v2\"");
  EXPECT_EQ(readFile(kept->file), "0123456789");

  ASSERT_TRUE(cache->keepDownload(writing, kRelease, "", true));
  ::unlink(writing.c_str());  // the writer's own name goes; the cache's stays
  kept = cache->download();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->whole);

  const auto goingOn = cache->linkForDownload();
  ASSERT_TRUE(goingOn);
  EXPECT_EQ(readFile(goingOn.value()), "0123456789");
  ::unlink(goingOn.value().c_str());

  ASSERT_TRUE(cache->downloadInstalled());
  EXPECT_FALSE(cache->download());
  const auto installed = cache->installed();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->release, kRelease);
  EXPECT_EQ(readFile(installed->file), "0123456789");
  EXPECT_EQ(names(folder), (std::vector<std::string>{"installed.record", "installed.zip"}));
  EXPECT_EQ(modeOf(installed->file) & 077, 0u) << "the archive is the user's alone";
  EXPECT_FALSE(cache->downloadInstalled()) << "no whole download: nothing changes";
  EXPECT_TRUE(cache->installed());
}

TEST_F(DownloadCacheTest, ValuesThatDoNotFitOneLineAreNotKept) {
  auto cache = DownloadCache::open(folder);
  ASSERT_TRUE(cache);
  writeFile(folder / "morvane-download-XYZ", "PK");
  CachedRelease odd = kRelease;
  odd.url += "\nwhole 1";
  EXPECT_FALSE(cache->keepDownload(folder / "morvane-download-XYZ", odd, "\"v1\"", false));
  EXPECT_FALSE(cache->keepDownload(folder / "morvane-download-XYZ", kRelease, "\"v1\"\r\nX: y", false));
  EXPECT_FALSE(cache->download());
}

}  // namespace
}  // namespace morvane
