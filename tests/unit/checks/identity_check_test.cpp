/*
 * Runs checkIdentity on an app whose tool runner is a lambda, so the test itself starts no
 * process: the lambda records the command it is given and answers with the case's prepared result.
 * Each case then compares the verdict, the kind of failure and the recorded commands.
 */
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

// What PlistBuddy answers for the app's CFBundleIdentifier, and whether the
// check lets the app through.
struct IdentityCase {
  const char* name;
  RunResult plistBuddy;
  bool passes;
};
// GoogleTest finds this through the argument's namespace and prints the name in a failure message
// instead of the struct's bytes.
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
  EXPECT_EQ(checked.ok(), GetParam().passes);
  if (!checked.ok()) {
    EXPECT_TRUE(std::holds_alternative<check_failure::IdentityMismatch>(checked.error()));
  }
  // Comparing the whole list also fixes the number of calls: exactly one, with the arguments in
  // this order, in the failing cases too.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"/usr/libexec/PlistBuddy", "-c", "Print :CFBundleIdentifier",
                        std::string(kApp) + "/Contents/Info.plist"}}));
}

// The passing answer ends in a line feed that kBundleId lacks, so the check has to allow for it.
// "com.morvane" and "com.Morvane.desktop" must fail, which rules out matching a prefix or ignoring
// case.
INSTANTIATE_TEST_SUITE_P(
    Answers, IdentityCheck,
    ::testing::Values(IdentityCase{"the product's", {0, "com.morvane.desktop\n"}, true},
                      IdentityCase{"another", {0, "com.example.other\n"}, false},
                      IdentityCase{"a prefix of it", {0, "com.morvane\n"}, false},
                      IdentityCase{"differing in case", {0, "com.Morvane.desktop\n"}, false},
                      IdentityCase{"no such key", {1, "Print: Entry, \":CFBundleIdentifier\", Does Not Exist"}, false},
                      IdentityCase{"empty", {0, " \n"}, false},
                      IdentityCase{"the tool not started", {-1, "not started: the installer is ending"}, false}),
    test_support::CaseName{});

}  // namespace
}  // namespace morvane
