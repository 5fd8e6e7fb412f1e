#include "privileged/trees.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "support/case_name.h"
#include "support/files.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// A bundle with a file, a link and a folder below its top.
void makeTree(const fs::path& top) {
  fs::create_directories(top / "Contents/MacOS");
  test_support::writeFile(top / "Contents/Info.plist", "2.0.1");
  test_support::writeFile(top / "Contents/MacOS/MORVANE", "#!/bin/sh\n");
  fs::create_symlink("Info.plist", top / "Contents/current");
}

struct SameTreeCase {
  const char* name;
  std::function<void(const fs::path&)> change;  // applied to the second tree
  bool same;
};
void PrintTo(const SameTreeCase& c, std::ostream* os) { *os << c.name; }

class SameTree : public ::testing::TestWithParam<SameTreeCase> {};

// What stands at the install path is the staged tree, or it is not: names,
// kinds, bytes and link targets count; modes do not (root sets its own).
TEST_P(SameTree, ComparesNamesKindsBytesAndLinks) {
  const test_support::TemporaryFolder folder{"same-tree-"};
  makeTree(folder / "a.app");
  makeTree(folder / "b.app");
  GetParam().change(folder / "b.app");
  EXPECT_EQ(sameTree(folder / "a.app", folder / "b.app"), GetParam().same);
  EXPECT_EQ(sameTree(folder / "b.app", folder / "a.app"), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameTree,
    ::testing::Values(
        SameTreeCase{"the same", [](const fs::path&) {}, true},
        SameTreeCase{"other modes", [](const fs::path& b) { fs::permissions(b / "Contents/Info.plist", fs::perms(0600)); },
                     true},
        SameTreeCase{"one byte other, the same size",
                     [](const fs::path& b) { test_support::writeFile(b / "Contents/Info.plist", "2.0.2"); }, false},
        SameTreeCase{"a file longer",
                     [](const fs::path& b) { test_support::writeFile(b / "Contents/Info.plist", "2.0.1\n"); }, false},
        SameTreeCase{"a link to elsewhere",
                     [](const fs::path& b) {
                       fs::remove(b / "Contents/current");
                       fs::create_symlink("MacOS", b / "Contents/current");
                     },
                     false},
        SameTreeCase{"a name more",
                     [](const fs::path& b) { test_support::writeFile(b / "Contents/extra", ""); }, false},
        SameTreeCase{"a file where a folder was",
                     [](const fs::path& b) {
                       fs::remove_all(b / "Contents/MacOS");
                       test_support::writeFile(b / "Contents/MacOS", "");
                     },
                     false},
        SameTreeCase{"a link to the same tree at the top",
                     [](const fs::path& b) {
                       fs::rename(b, b.string() + ".real");
                       fs::create_directory_symlink(b.string() + ".real", b);
                     },
                     false},
        SameTreeCase{"nothing there", [](const fs::path& b) { fs::remove_all(b); }, false}),
    test_support::CaseName{});

}  // namespace
}  // namespace morvane
