#include "manifest/system_requirement.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "manifest/parse_release.h"
#include "support/case_name.h"
#include "support/fake_tools.h"
#include "tools/machine.h"

namespace morvane {
namespace {

using test_support::FakeTools;

// A manifest's line for the minimum (none: no line), read as the manifest's
// other values are, then compared with this Mac's Darwin release (23.4.0,
// macOS 14.4, unless the row says otherwise).
struct RequirementCase {
  const char* name;
  std::optional<std::string> line;
  std::optional<std::string> read;        // the value parseRelease keeps
  std::optional<UnmetSystem> unmet;       // none: offered
  std::vector<std::string> toolsCalled;   // in order
  RunResult darwin = {0, "23.4.0\n"};
  RunResult macOS = {0, "14.4\n"};
};
void PrintTo(const RequirementCase& c, std::ostream* os) { *os << c.name; }

class SystemRequirement : public ::testing::TestWithParam<RequirementCase> {};

TEST_P(SystemRequirement, OffersWhatThisMacsSystemRuns) {
  const RequirementCase& c = GetParam();
  const std::string manifest = "version: 2.1.0\nfiles:\n  - url: MORVANE-2.1.0-mac.zip\n    size: 5\n" +
                               (c.line ? *c.line + "\n" : std::string()) + "path: MORVANE-2.1.0-mac.zip\n";
  const auto release = parseRelease(manifest, "https://updates.test/");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->minimumSystemVersion, c.read);
  FakeTools tools;
  tools.darwinRelease = c.darwin;
  tools.macOSVersion = c.macOS;
  EXPECT_EQ(unmetSystem(*release, tools.runner()), c.unmet);
  EXPECT_EQ(tools.toolsCalled(), c.toolsCalled);
}

const std::vector<std::string> kNone{};
const std::vector<std::string> kDarwin{FakeTools::sysctl};
const std::vector<std::string> kBoth{FakeTools::sysctl, FakeTools::swVers};

INSTANTIATE_TEST_SUITE_P(
    Rows, SystemRequirement,
    ::testing::Values(
        RequirementCase{"absent", std::nullopt, std::nullopt, std::nullopt, kNone},
        RequirementCase{"below", "minimumSystemVersion: 22.1.0", "22.1.0", std::nullopt, kDarwin},
        RequirementCase{"equal", "minimumSystemVersion: 23.4.0", "23.4.0", std::nullopt, kDarwin},
        RequirementCase{"equal, shorter", "minimumSystemVersion: 23.4", "23.4", std::nullopt, kDarwin},
        RequirementCase{"above, in the minor", "minimumSystemVersion: 23.5.0", "23.5.0", UnmetSystem{"14", "14.4"},
                        kBoth},
        RequirementCase{"above, a major", "minimumSystemVersion: 24.0.0", "24.0.0", UnmetSystem{"15", "14.4"}, kBoth},
        RequirementCase{"above, on an older Mac", "minimumSystemVersion: 23.0.0", "23.0.0", UnmetSystem{"14", "13.6"},
                        kBoth, {0, "22.6.0\n"}, {0, "13.6\n"}},
        RequirementCase{"above, a macOS 10 release", "minimumSystemVersion: 19.0.0", "19.0.0",
                        UnmetSystem{"10.15", "10.14.6"}, kBoth, {0, "18.7.0\n"}, {0, "10.14.6\n"}},
        RequirementCase{"above, the year's numbering", "minimumSystemVersion: 25.0.0", "25.0.0",
                        UnmetSystem{"26", "14.4"}, kBoth},
        RequirementCase{"not a number", "minimumSystemVersion: next", "next", std::nullopt, kNone},
        // A manifest writing the macOS version where the Darwin release goes
        // stops nothing: 13.0 is below every running Darwin release.
        RequirementCase{"a macOS version by mistake", "minimumSystemVersion: 13.0", "13.0", std::nullopt, kDarwin},
        RequirementCase{"single-quoted", "minimumSystemVersion: '24.0.0'", "24.0.0", UnmetSystem{"15", "14.4"}, kBoth},
        RequirementCase{"double-quoted", "minimumSystemVersion: \"22.1.0\"", "22.1.0", std::nullopt, kDarwin},
        RequirementCase{"indented: not the top-level key", "  minimumSystemVersion: 99.0.0", std::nullopt,
                        std::nullopt, kNone},
        RequirementCase{"this Mac's release unknown", "minimumSystemVersion: 99.0.0", "99.0.0", std::nullopt, kDarwin,
                        {1, "sysctl: unknown oid"}},
        RequirementCase{"sw_vers giving nothing: the Darwin major", "minimumSystemVersion: 24.0.0", "24.0.0",
                        UnmetSystem{"15", "14"}, kBoth, {0, "23.4.0\n"}, {-1, "not started"}}),
    test_support::CaseName{});

}  // namespace
}  // namespace morvane
