/*
 * Checks hasUnsafeMemberPath() against lists of archive member names, one to a line. One name that
 * is absolute or has .. as a whole segment makes the answer true for the list.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "staging/stage_archive.h"
#include "support/case_name.h"

namespace morvane {
namespace {

struct MemberListCase {
  const char* name;
  std::string list;  // as zipinfo -1 prints it
  bool unsafe;
};
void PrintTo(const MemberListCase& c, std::ostream* os) { *os << c.name; }

class UnsafeMemberPaths : public ::testing::TestWithParam<MemberListCase> {};

TEST_P(UnsafeMemberPaths, AreAbsoluteNamesAndDotDotSegments) {
  EXPECT_EQ(hasUnsafeMemberPath(GetParam().list), GetParam().unsafe);
}

// Only whole segments count: ..hidden, a..b and ... are ordinary names, and ..\x is a single name
// because a backslash separates nothing. No depth is reckoned either: MORVANE.app/.. is reported
// although it climbs no higher than the folder it is unpacked into.
INSTANTIATE_TEST_SUITE_P(
    Lists, UnsafeMemberPaths,
    ::testing::Values(
        MemberListCase{"an app bundle", "MORVANE.app/\nMORVANE.app/Contents/\nMORVANE.app/Contents/Info.plist\n", false},
        MemberListCase{"empty", "", false},
        MemberListCase{"dots inside names", "MORVANE.app/..hidden\nMORVANE.app/a..b/c...\n.../x\n", false},
        MemberListCase{"a single dot segment", "./MORVANE.app/./Contents\n", false},
        MemberListCase{"backslashes are a name's characters", "..\\x\n", false},
        MemberListCase{"dot-dot first", "MORVANE.app/\n../x\n", true},
        MemberListCase{"dot-dot inside", "MORVANE.app/Contents/../../../etc/x\n", true},
        MemberListCase{"dot-dot last", "MORVANE.app/..\n", true},
        MemberListCase{"dot-dot alone, no newline at the end", "..", true},
        MemberListCase{"absolute", "MORVANE.app/\n/abs\n", true},
        MemberListCase{"absolute after a blank line", "\n/tmp/x", true}),
    test_support::CaseName{});

}  // namespace
}  // namespace morvane
