#pragma once
// The harness of the checks' table tests. A case gives the staged app's
// Info.plist and what the check says of it; the check runs on that app with
// the product and the release of the tests, its tools answered by the shared
// fakes. A check's test is its table and two lines:
//
//   class VersionCheck : public test_support::CheckTest {};
//   TEST_P(VersionCheck, PassesOnlyTheAnnouncedVersion) {
//     expectAsTheCaseSays(&checkVersion);
//     EXPECT_EQ(keysRead(), std::vector<std::string>{"CFBundleShortVersionString"});
//   }

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "checks/app_checks.h"
#include "support/fake_tools.h"
#include "support/test_product.h"

namespace morvane::test_support {

inline constexpr const char* kCheckedApp = "/tmp/morvane-stage-X/MORVANE.app";

struct CheckCase {
  const char* name;
  std::map<std::string, std::string> info;  // the app's Info.plist; a key not here does not exist
  std::optional<CheckFailure> refusal;      // none: the check lets the app through
  // PlistBuddy's answer to every key instead of `info`'s (a tool that fails,
  // or that the installer, ending, does not start).
  std::optional<RunResult> plistBuddy = std::nullopt;
};
inline void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// The release the tests' manifests announce.
inline Release testRelease() {
  const std::string zipName = std::string("MORVANE-") + kTestVersion + "-mac.zip";
  return Release{kTestVersion, std::string(kTestOrigin) + "/updates/" + zipName, zipName, std::nullopt, std::nullopt,
                 std::nullopt};
}

class CheckTest : public ::testing::TestWithParam<CheckCase> {
 protected:
  // Runs `check` on the case's app and expects the case's answer.
  void expectAsTheCaseSays(CheckResult (*check)(const CheckedApp& app)) {
    const CheckCase& c = GetParam();
    for (const auto& [key, value] : c.info) tools.plist[std::string(kCheckedApp) + ":" + key] = value;
    if (c.plistBuddy) {
      tools.answers[FakeTools::plistBuddy] = [&c](const std::vector<std::string>&) { return *c.plistBuddy; };
    }
    const CheckResult checked = check(CheckedApp{kCheckedApp, kTestBundleId, testRelease(), tools.runner()});
    if (!c.refusal) {
      EXPECT_TRUE(checked.ok()) << "refused an app the case lets through";
      return;
    }
    ASSERT_FALSE(checked.ok()) << "let through an app the case refuses";
    EXPECT_TRUE(checked.error() == *c.refusal) << "another failure, or the same with other findings (kind "
                                               << checked.error().index() << ", not " << c.refusal->index() << ")";
  }

  // The Info.plist keys the check read, in order; a tool it ran that was not
  // PlistBuddy reading the app's Info.plist fails the test.
  std::vector<std::string> keysRead() const {
    std::vector<std::string> keys;
    const std::string plist = std::string(kCheckedApp) + "/Contents/Info.plist";
    for (const auto& call : tools.calls) {
      if (call.size() == 4 && call[0] == FakeTools::plistBuddy && call[1] == "-c" &&
          call[2].starts_with("Print :") && call[3] == plist) {
        keys.push_back(call[2].substr(std::string("Print :").size()));
      } else {
        ADD_FAILURE() << "a tool other than PlistBuddy on the app's Info.plist: " << testing::PrintToString(call);
      }
    }
    return keys;
  }

  FakeTools tools;
};

}  // namespace morvane::test_support
