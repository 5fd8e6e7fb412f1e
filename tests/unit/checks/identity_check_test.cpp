#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "checks/app_checks.h"
#include "support/case_name.h"

namespace morvane {
namespace {

constexpr const char* kApp = "/tmp/morvane-stage-X/MORVANE.app";
constexpr const char* kBundleId = "com.morvane.desktop";

// What PlistBuddy answers for the app's CFBundleIdentifier, and the
// identifier the check found when it refuses the app; none: it lets the app
// through.
struct IdentityCase {
  const char* name;
  RunResult plistBuddy;
  std::optional<std::optional<std::string>> refusedFinding;
};
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class IdentityCheck : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityCheck, PassesOnlyTheProductsIdentifier) {
  std::vector<std::vector<std::string>> calls;
  const CheckedApp app{kApp, kBundleId,
                       [&](const std::string& tool, const std::vector<std::string>& arguments, const ToolEnvironment&) {
                         std::vector<std::string> call{tool};
                         call.insert(call.end(), arguments.begin(), arguments.end());
                         calls.push_back(call);
                         return GetParam().plistBuddy;
                       }};
  const CheckResult checked = checkIdentity(app);
  if (!GetParam().refusedFinding) {
    EXPECT_TRUE(checked.ok());
  } else {
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error() == CheckFailure(check_failure::IdentityMismatch{kBundleId, *GetParam().refusedFinding}));
  }
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"/usr/libexec/PlistBuddy", "-c", "Print :CFBundleIdentifier",
                        std::string(kApp) + "/Contents/Info.plist"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, IdentityCheck,
    ::testing::Values(IdentityCase{"the product's", {0, "com.morvane.desktop\n"}, std::nullopt},
                      IdentityCase{"another", {0, "com.example.other\n"}, "com.example.other"},
                      IdentityCase{"a prefix of it", {0, "com.morvane\n"}, "com.morvane"},
                      IdentityCase{"differing in case", {0, "com.Morvane.desktop\n"}, "com.Morvane.desktop"},
                      IdentityCase{"no such key", {1, "Print: Entry, \":CFBundleIdentifier\", Does Not Exist"},
                                   std::optional<std::string>()},
                      IdentityCase{"empty", {0, " \n"}, std::optional<std::string>()},
                      IdentityCase{"the tool not started", {-1, "not started: the installer is ending"},
                                   std::optional<std::string>()}),
    test_support::CaseName{});

}  // namespace
}  // namespace morvane
