#include <gtest/gtest.h>

#include <set>
#include <string>

#include "checks/app_checks.h"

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

}  // namespace
}  // namespace morvane
