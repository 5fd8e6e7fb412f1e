#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "checks/app_checks.h"
#include "support/fake_tools.h"
#include "support/files.h"
#include "unit/checks/check_harness.h"

namespace morvane {
namespace {

// Each .cpp of src/checks is one check: a check whose file is there but whose
// row is not runs nowhere, and one without a test of its own is unchecked.
TEST(AppChecks, EveryCheckHasItsRowAndItsTest) {
  EXPECT_EQ(std::size(kAppChecks), static_cast<std::size_t>(MORVANE_CHECK_SOURCES))
      << "a file of src/checks without its row in kAppChecks, or a row without its file";
  // This file is the list's test; each other one is a check's.
  EXPECT_EQ(std::size(kAppChecks) + 1, static_cast<std::size_t>(MORVANE_CHECK_TESTS))
      << "a check without its test in tests/unit/checks";
  std::set<std::string> names;
  std::set<decltype(AppCheck::check)> functions;
  for (const AppCheck& check : kAppChecks) {
    ASSERT_NE(check.check, nullptr) << check.name;
    EXPECT_TRUE(names.insert(check.name).second) << "listed twice: " << check.name;
    EXPECT_TRUE(functions.insert(check.check).second) << "run twice: " << check.name;
  }
}

// The identifier is checked before anything else is asked of the app.
TEST(AppChecks, TheIdentityIsCheckedFirst) {
  ASSERT_GE(std::size(kAppChecks), 1u);
  EXPECT_EQ(kAppChecks[0].check, &checkIdentity);
}

// The app that the shared fakes stage, as real apps are, takes every check
// to its end: between them the checks ask every tool the fakes answer but
// those of the other steps (unpacking, the member list, the privileged run,
// opening the new copy). A check whose tool the default app never reaches
// (a key it lacks) would go untried on every road of the tests.
TEST(AppChecks, TheDefaultAppRunsEveryToolOfTheChecks) {
  test_support::TemporaryFolder stage("morvane-check-");
  test_support::FakeTools tools;
  tools.stageApp(stage.path());
  const CheckedApp app{stage / "MORVANE.app", kTestBundleId, test_support::testRelease(), tools.runner()};
  for (const AppCheck& check : kAppChecks) EXPECT_TRUE(check.check(app).ok()) << check.name;
  const std::vector<std::string> called = tools.toolsCalled();
  const std::set<std::string> otherSteps{test_support::FakeTools::ditto, test_support::FakeTools::zipinfo,
                                         test_support::FakeTools::osascript, test_support::FakeTools::open};
  for (const auto& [tool, answer] : tools.answers) {
    if (otherSteps.contains(tool)) continue;
    EXPECT_NE(std::find(called.begin(), called.end(), tool), called.end())
        << tool << " is answered by the fakes but asked by no check of the default app";
  }
}

}  // namespace
}  // namespace morvane
