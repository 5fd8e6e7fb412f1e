#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "staging/archive_shape.h"
#include "support/case_name.h"
#include "support/files.h"
#include "support/zip_bytes.h"

#if defined(__linux__)
#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace {
// The name at which the next listings fail (EIO) in place of giving it; none when null.
const char* gListingFailsAt = nullptr;
}  // namespace

// The C library's readdir, but for a listing that fails part-way.
extern "C" dirent* readdir(DIR* listing) {
  using Readdir = dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(dlsym(RTLD_NEXT, "readdir"));
  dirent* entry = real(listing);
  if (entry != nullptr && gListingFailsAt != nullptr && std::strcmp(entry->d_name, gListingFailsAt) == 0) {
    errno = EIO;
    return nullptr;
  }
  return entry;
}
#endif

namespace morvane {
namespace {

using Found = stage_failure::UnsafeMemberPath::Found;
using test_support::ZipEntry;
using test_support::zipFile;
using test_support::zipFolder;
using test_support::zipLink;

ZipDirectory directoryOf(const std::vector<ZipEntry>& entries) {
  const auto read = readZipDirectory(test_support::zipOf(entries));
  EXPECT_TRUE(read.ok()) << read.error().what;
  return read.ok() ? read.value() : ZipDirectory{};
}

ZipEntry withLocalName(ZipEntry entry, std::string localName) {
  entry.localName = std::move(localName);
  return entry;
}

// What a check found: nothing, or the kind and the member.
struct Refusal {
  Found found;
  std::string member;
};
std::optional<Refusal> refusalOf(const ShapeResult& result) {
  if (result.ok()) return std::nullopt;
  return Refusal{result.error().found, result.error().member};
}
void expectRefusal(const ShapeResult& result, const std::optional<Refusal>& expected) {
  const auto found = refusalOf(result);
  ASSERT_EQ(found.has_value(), expected.has_value()) << (found ? "refused " + found->member : "let through");
  if (!found) return;
  EXPECT_EQ(static_cast<int>(found->found), static_cast<int>(expected->found)) << found->member;
  EXPECT_EQ(found->member, expected->member);
}

struct ShapeCase {
  const char* name;
  std::vector<ZipEntry> entries;
  std::optional<Refusal> refusal;
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class UnsafeMemberPaths : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(UnsafeMemberPaths, AreRefusedBeforeTheUnpack) {
  expectRefusal(checkArchiveShape(directoryOf(GetParam().entries)), GetParam().refusal);
}

const std::string kRes = "MORVANE.app/Contents/Resources/";

INSTANTIATE_TEST_SUITE_P(
    Archives, UnsafeMemberPaths,
    ::testing::Values(
        ShapeCase{"a bundle with links inside it",
                  {zipFolder("MORVANE.app/"), zipFile("MORVANE.app/Contents/Info.plist"),
                   zipFolder("MORVANE.app/Contents/Frameworks/F.framework/Versions/A/"),
                   zipLink("MORVANE.app/Contents/Frameworks/F.framework/Versions/Current", "A"),
                   zipLink("MORVANE.app/Contents/Frameworks/F.framework/F", "Versions/Current/F"),
                   zipLink("MORVANE.app/Contents/up", "../Contents/./Info.plist"), zipFile("MORVANE.app/..hidden"),
                   zipFile("MORVANE.app/a..b/c...")},
                  std::nullopt},
        ShapeCase{"dot-dot inside a name", {zipFile("MORVANE.app/Contents/../../x")},
                  Refusal{Found::nameOutside, "MORVANE.app/Contents/../../x"}},
        ShapeCase{"an absolute name", {zipFile("/abs")}, Refusal{Found::nameOutside, "/abs"}},
        ShapeCase{"a name of no segment", {zipFolder("./")}, Refusal{Found::nameOutside, "./"}},
        ShapeCase{"a backslash", {zipFile("MORVANE.app\\..\\..\\escaped")},
                  Refusal{Found::backslash, "MORVANE.app\\..\\..\\escaped"}},
        ShapeCase{"a local header naming another path",
                  {withLocalName(zipFile("MORVANE.app/Contents/x"), "MORVANE.app/../../escaped")},
                  Refusal{Found::localNameDiffers, "MORVANE.app/Contents/x"}},
        ShapeCase{"a member below a link", {zipLink(kRes + "l", "inside"), zipFile(kRes + "l/file")},
                  Refusal{Found::belowLink, kRes + "l/file"}},
        ShapeCase{"a member below a link that comes after it", {zipFile(kRes + "l/file"), zipLink(kRes + "l", "inside")},
                  Refusal{Found::belowLink, kRes + "l/file"}},
        ShapeCase{"a member below a compressed link", {zipLink(kRes + "l", "x", true), zipFile(kRes + "l/deep/file")},
                  Refusal{Found::belowLink, kRes + "l/deep/file"}},
        ShapeCase{"below a link through dot and empty segments", {zipLink(kRes + "l", "x"), zipFile(kRes + "./l//file")},
                  Refusal{Found::belowLink, kRes + "./l//file"}},
        // As a file system that ignores case, or Unicode's forms, resolves them.
        ShapeCase{"a member below a link named in another case", {zipLink(kRes + "l", "x"), zipFile(kRes + "L/file")},
                  Refusal{Found::belowLink, kRes + "L/file"}},
        ShapeCase{"a member below a link named in another Unicode form",
                  {zipLink(kRes + "\xc3\xa9", "x"), zipFile(kRes + "e\xcc\x81/file")},
                  Refusal{Found::belowLink, kRes + "e\xcc\x81/file"}},
        ShapeCase{"a stored link out through another link named in another case",
                  {zipLink("MORVANE.app/a/b/UP", "../.."), zipLink("MORVANE.app/a/b/out", "up/../x")},
                  Refusal{Found::linkLeavesBundle, "MORVANE.app/a/b/out"}},
        ShapeCase{"a link and a folder of one path", {zipFolder(kRes + "l/"), zipLink(kRes + "l", "x")},
                  Refusal{Found::belowLink, kRes + "l"}},
        ShapeCase{"a stored link to an absolute path", {zipLink(kRes + "l", "/anywhere")},
                  Refusal{Found::linkLeavesBundle, kRes + "l"}},
        ShapeCase{"a stored link climbing out", {zipLink(kRes + "l", "../../../escaped")},
                  Refusal{Found::linkLeavesBundle, kRes + "l"}},
        ShapeCase{"a stored link to the folder above the bundle", {zipLink("MORVANE.app/Contents/l", "../..")},
                  Refusal{Found::linkLeavesBundle, "MORVANE.app/Contents/l"}},
        ShapeCase{"a top-level link climbing out", {zipLink("MORVANE.app", "../Applications")},
                  Refusal{Found::linkLeavesBundle, "MORVANE.app"}},
        // Lexically inside; through the first link, two levels up from the bundle.
        ShapeCase{"a stored link out through another link",
                  {zipLink("MORVANE.app/a/b/up", "../.."), zipLink("MORVANE.app/a/b/out", "up/../x")},
                  Refusal{Found::linkLeavesBundle, "MORVANE.app/a/b/out"}},
        ShapeCase{"links in a loop", {zipLink("MORVANE.app/a", "b"), zipLink("MORVANE.app/b", "a/x")},
                  Refusal{Found::linkLeavesBundle, "MORVANE.app/a"}},
        ShapeCase{"an empty stored link", {zipLink(kRes + "l", "")}, Refusal{Found::linkLeavesBundle, kRes + "l"}},
        ShapeCase{"a stored link too long for a path", {zipLink(kRes + "l", std::string(2000, 'a'))},
                  Refusal{Found::linkLeavesBundle, kRes + "l"}},
        // Its target is read on disk after the unpack (UnpackedTree below).
        ShapeCase{"a compressed link is left to the tree", {zipLink(kRes + "l", "/anywhere", true)}, std::nullopt}),
    test_support::CaseName{});

TEST(MemberNames, AreZipinfosListExactly) {
  const auto directory = directoryOf({zipFolder("MORVANE.app/"), zipFile("MORVANE.app/x")});
  EXPECT_TRUE(checkMemberNames(directory, "MORVANE.app/\nMORVANE.app/x\n").ok());
  EXPECT_TRUE(checkMemberNames(directory, "MORVANE.app/\nMORVANE.app/x").ok());
  expectRefusal(checkMemberNames(directory, "MORVANE.app/\n"), Refusal{Found::listsDiffer, "MORVANE.app/x"});
  expectRefusal(checkMemberNames(directory, "MORVANE.app/\nMORVANE.app/x\nMORVANE.app/y\n"),
                Refusal{Found::listsDiffer, "MORVANE.app/y"});
  expectRefusal(checkMemberNames(directory, "MORVANE.app/x\nMORVANE.app/\n"),
                Refusal{Found::listsDiffer, "MORVANE.app/x"});
  expectRefusal(checkMemberNames(directory, "MORVANE.app/\nMORVANE.app/../x\n"),
                Refusal{Found::listsDiffer, "MORVANE.app/../x"});
}

struct TreeCase {
  const char* name;
  std::vector<ZipEntry> entries;
  // What the unpacking tool left, made in the stage folder.
  std::function<void(const std::filesystem::path&)> unpacked;
  std::optional<Refusal> refusal;
};
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

namespace fs = std::filesystem;

const std::vector<ZipEntry> kBundle{zipFile("MORVANE.app/Contents/Info.plist"),
                                    zipLink("MORVANE.app/Contents/Current", "Resources", true),
                                    zipFolder("MORVANE.app/Contents/Resources/")};

void unpackBundle(const fs::path& stage) {
  fs::create_directories(stage / "MORVANE.app/Contents/Resources");
  test_support::writeFile(stage / "MORVANE.app/Contents/Info.plist", "data\n");
  fs::create_symlink("Resources", stage / "MORVANE.app/Contents/Current");
}

class UnpackedTree : public ::testing::TestWithParam<TreeCase> {
 protected:
  test_support::TemporaryFolder temp{"archive-shape-test-"};
};

TEST_P(UnpackedTree, IsExactlyTheMemberListWithoutALink) {
  const auto stage = temp / "stage";
  fs::create_directory(stage);
  GetParam().unpacked(stage);
  expectRefusal(checkUnpackedTree(stage, directoryOf(GetParam().entries)), GetParam().refusal);
}

std::vector<ZipEntry> plus(std::vector<ZipEntry> entries, std::vector<ZipEntry> more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, UnpackedTree,
    ::testing::Values(
        TreeCase{"the bundle, its folders implied", kBundle, unpackBundle, std::nullopt},
        TreeCase{"a member missing", plus(kBundle, {zipFile("MORVANE.app/Contents/MacOS/MORVANE")}), unpackBundle,
                 Refusal{Found::treeDiffers, "MORVANE.app/Contents/MacOS"}},
        TreeCase{"something more", kBundle,
                 [](const fs::path& stage) {
                   unpackBundle(stage);
                   test_support::writeFile(stage / "escaped", "x");
                 },
                 Refusal{Found::treeDiffers, "escaped"}},
        TreeCase{"a folder where a file is a member", kBundle,
                 [](const fs::path& stage) {
                   fs::create_directories(stage / "MORVANE.app/Contents/Info.plist");
                   fs::create_directories(stage / "MORVANE.app/Contents/Resources");
                   fs::create_symlink("Resources", stage / "MORVANE.app/Contents/Current");
                 },
                 Refusal{Found::treeDiffers, "MORVANE.app/Contents/Info.plist"}},
        TreeCase{"a file where a link is a member", kBundle,
                 [](const fs::path& stage) {
                   fs::create_directories(stage / "MORVANE.app/Contents/Resources");
                   test_support::writeFile(stage / "MORVANE.app/Contents/Info.plist", "data\n");
                   test_support::writeFile(stage / "MORVANE.app/Contents/Current", "Resources");
                 },
                 Refusal{Found::treeDiffers, "MORVANE.app/Contents/Current"}},
        // As a tool that wrote through a link leaves it: the members are
        // where the link points, not below the folder the list names.
        TreeCase{"members reached through a link", kBundle,
                 [](const fs::path& stage) {
                   unpackBundle(stage);
                   fs::rename(stage / "MORVANE.app/Contents", stage.parent_path() / "elsewhere");
                   fs::create_directory_symlink(stage.parent_path() / "elsewhere", stage / "MORVANE.app/Contents");
                 },
                 Refusal{Found::treeDiffers, "MORVANE.app/Contents"}},
        TreeCase{"a compressed link leading out, read on disk", {zipLink("MORVANE.app/Contents/l", "x", true)},
                 [](const fs::path& stage) {
                   fs::create_directories(stage / "MORVANE.app/Contents");
                   fs::create_symlink("../../..", stage / "MORVANE.app/Contents/l");
                 },
                 Refusal{Found::linkLeavesBundle, "MORVANE.app/Contents/l"}},
        TreeCase{"an absolute link on disk", {zipLink("MORVANE.app/l", "x", true)},
                 [](const fs::path& stage) {
                   fs::create_directories(stage / "MORVANE.app");
                   fs::create_symlink("/etc", stage / "MORVANE.app/l");
                 },
                 Refusal{Found::linkLeavesBundle, "MORVANE.app/l"}},
        TreeCase{"Mac metadata left out", plus(kBundle, {zipFile("__MACOSX/MORVANE.app/._Info.plist")}), unpackBundle,
                 std::nullopt},
        TreeCase{"Mac metadata kept", plus(kBundle, {zipFile("__MACOSX/MORVANE.app/._Info.plist")}),
                 [](const fs::path& stage) {
                   unpackBundle(stage);
                   test_support::writeFile(stage / "__MACOSX/MORVANE.app/._Info.plist", "x");
                 },
                 std::nullopt},
        TreeCase{"more than the Mac metadata listed", kBundle,
                 [](const fs::path& stage) {
                   unpackBundle(stage);
                   fs::create_directories(stage / "__MACOSX");
                 },
                 Refusal{Found::treeDiffers, "__MACOSX"}}),
    test_support::CaseName{});

#if defined(__linux__)
// Taken as the listing's end, a failure would hide whatever the folder holds
// after it: here an entry not in the archive.
TEST(UnpackedTreeListing, ThatFailsPartWayIsRefused) {
  test_support::TemporaryFolder temp{"archive-shape-test-"};
  const auto stage = temp / "stage";
  fs::create_directory(stage);
  unpackBundle(stage);
  test_support::writeFile(stage / "MORVANE.app/Contents/escaped", "x");
  const auto archive = directoryOf(kBundle);
  gListingFailsAt = "escaped";
  const auto result = checkUnpackedTree(stage, archive);
  gListingFailsAt = nullptr;
  expectRefusal(result, Refusal{Found::treeDiffers, "MORVANE.app/Contents"});
}
#endif

}  // namespace
}  // namespace morvane
