#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "staging/zip_directory.h"
#include "support/case_name.h"
#include "support/files.h"
#include "support/zip_bytes.h"

namespace morvane {
namespace {

using test_support::zipFile;
using test_support::zipFolder;
using test_support::zipLink;
using test_support::zipOf;

const std::vector<test_support::ZipEntry> kBundle{
    zipFolder("MORVANE.app/"),
    zipFile("MORVANE.app/Contents/Info.plist", "<plist/>"),
    zipLink("MORVANE.app/Contents/Current", "Resources"),
    zipLink("MORVANE.app/Contents/Packed", "../Contents", true),
};

// The end record's field at `offset` (from the record's start) set to `value`.
std::string withEndField(std::string zip, size_t offset, std::uint16_t value) {
  const size_t end = zip.size() - 22;
  zip[end + offset] = static_cast<char>(value & 0xff);
  zip[end + offset + 1] = static_cast<char>(value >> 8);
  return zip;
}

TEST(ZipDirectory, ReadsEachEntryItsLocalNameAndAStoredLinksTarget) {
  for (const bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "plain");
    const auto read = readZipDirectory(zipOf(kBundle, zip64));
    ASSERT_TRUE(read.ok()) << read.error().what << " at " << read.error().offset;
    EXPECT_EQ(read.value().zip64, zip64);
    const auto& members = read.value().members;
    ASSERT_EQ(members.size(), kBundle.size());
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i].name, kBundle[i].name);
      EXPECT_EQ(members[i].localName, kBundle[i].name);
      EXPECT_EQ(members[i].unixMode(), kBundle[i].mode);
    }
    EXPECT_TRUE(members[0].isDirectory());
    EXPECT_FALSE(members[1].isDirectory() || members[1].isLink());
    EXPECT_EQ(members[1].uncompressedSize, 8u);
    EXPECT_TRUE(members[2].isLink());
    EXPECT_EQ(members[2].method, 0);
    EXPECT_EQ(members[2].storedLinkTarget, "Resources");
    EXPECT_TRUE(members[3].isLink());
    EXPECT_EQ(members[3].method, 8);
    EXPECT_EQ(members[3].storedLinkTarget, std::nullopt);  // compressed: read on disk after the unpack
    EXPECT_EQ(members[0].localHeaderOffset, 0u);
    EXPECT_GT(members[1].localHeaderOffset, 0u);
  }
}

// The end record with its own values where the zip64 record says them too:
// the central directory then ends where the zip64 record begins.
std::string withUnneededZip64(std::uint16_t entries) {
  std::string zip = zipOf(kBundle, true);
  const size_t record = zip.rfind("PK\x06\x06");
  const auto u32At = [&](size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(zip[at + i]);
    return v;
  };
  const std::uint32_t size = u32At(record + 40), offset = u32At(record + 48);
  zip = withEndField(withEndField(zip, 8, entries), 10, entries);
  zip = withEndField(withEndField(zip, 12, size & 0xffff), 14, size >> 16);
  return withEndField(withEndField(zip, 16, offset & 0xffff), 18, offset >> 16);
}

TEST(ZipDirectory, TakesAZip64RecordWrittenWithoutNeedOnlyWhenBothSayTheSame) {
  const auto read = readZipDirectory(withUnneededZip64(4));
  ASSERT_TRUE(read.ok()) << read.error().what;
  EXPECT_EQ(read.value().members, readZipDirectory(zipOf(kBundle)).value().members);
  const auto differing = readZipDirectory(withUnneededZip64(3));
  ASSERT_FALSE(differing.ok());
  EXPECT_EQ(differing.error().what, "the end record and the zip64 end record differ");
}

TEST(ZipDirectory, KeepsALocalHeadersOwnName) {
  auto entry = zipFile("MORVANE.app/Contents/x");
  entry.localName = "MORVANE.app/../../escaped";
  const auto read = readZipDirectory(zipOf({entry}));
  ASSERT_TRUE(read.ok()) << read.error().what;
  EXPECT_EQ(read.value().members.at(0).name, "MORVANE.app/Contents/x");
  EXPECT_EQ(read.value().members.at(0).localName, "MORVANE.app/../../escaped");
}

struct UnreadableCase {
  const char* name;
  std::function<std::string()> archive;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableZip : public ::testing::TestWithParam<UnreadableCase> {};

// Each is refused with what was wrong, never read in part.
TEST_P(UnreadableZip, IsRefusedWithWhatWasWrong) {
  const auto read = readZipDirectory(GetParam().archive());
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.error().what.empty());
}

const std::string kZip = zipOf(kBundle);
const std::string kZip64 = zipOf(kBundle, true);

INSTANTIATE_TEST_SUITE_P(
    Archives, UnreadableZip,
    ::testing::Values(
        UnreadableCase{"empty", [] { return std::string(); }},
        UnreadableCase{"no zip at all", [] { return std::string(4096, 'x'); }},
        UnreadableCase{"truncated by a byte", [] { return kZip.substr(0, kZip.size() - 1); }},
        UnreadableCase{"truncated in the central directory", [] { return kZip.substr(0, kZip.size() * 3 / 4); }},
        UnreadableCase{"the end record alone", [] { return kZip.substr(kZip.size() - 22); }},
        UnreadableCase{"zip64 truncated before its locator", [] { return kZip64.substr(20); }},
        UnreadableCase{"bytes before the archive", [] { return std::string(64, 'p') + kZip; }},
        UnreadableCase{"a count one too high", [] { return withEndField(withEndField(kZip, 8, 5), 10, 5); }},
        UnreadableCase{"a count one too low", [] { return withEndField(withEndField(kZip, 8, 3), 10, 3); }},
        UnreadableCase{"a count far beyond the directory", [] { return withEndField(withEndField(kZip, 8, 0xfffe), 10, 0xfffe); }},
        UnreadableCase{"counts that differ", [] { return withEndField(kZip, 8, 3); }},
        UnreadableCase{"split over disks", [] { return withEndField(kZip, 4, 1); }},
        UnreadableCase{"the directory's offset beyond the file", [] { return withEndField(kZip, 18, 0x7fff); }},
        UnreadableCase{"a local header that is not there",
                       [] {
                         std::string zip = kZip;
                         zip[0] = 'Q';  // the first entry's local header signature
                         return zip;
                       }},
        UnreadableCase{"an entry's name running past the directory",
                       [] {
                         std::string zip = kZip;
                         const size_t entry = zip.find("PK\x01\x02");
                         zip[entry + 28] = '\xff';
                         zip[entry + 29] = '\x7f';
                         return zip;
                       }}),
    test_support::CaseName{});

TEST(ZipDirectoryOfFile, ReadsAsFromMemoryAndOpensNoLinkNorFifo) {
  test_support::TemporaryFolder temp{"zip-directory-test-"};
  const auto archive = temp / "archive.zip";
  test_support::writeFile(archive, kZip64);
  const auto fromFile = readZipDirectoryOfFile(archive);
  ASSERT_TRUE(fromFile.ok()) << fromFile.error().what;
  EXPECT_EQ(fromFile.value().members, readZipDirectory(kZip64).value().members);

  std::filesystem::create_symlink(archive, temp / "link.zip");
  EXPECT_FALSE(readZipDirectoryOfFile(temp / "link.zip").ok());
  ASSERT_EQ(mkfifo((temp / "fifo.zip").c_str(), 0600), 0);
  EXPECT_FALSE(readZipDirectoryOfFile(temp / "fifo.zip").ok());  // at once: opened without blocking
}

}  // namespace
}  // namespace morvane
