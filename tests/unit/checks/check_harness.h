#pragma once
// The harness of the checks' table tests. A case gives the staged app (its
// Info.plist, its executable's bytes), the answers of any tool that differ
// from the shared fakes' (this Mac's facts: its macOS version, its
// processor), what the check says of the app and which tools it ran, in
// order. The check runs on that app with the product and the release of the
// tests. A check's test is its table and one line:
//
//   class VersionCheck : public test_support::CheckTest {};
//   TEST_P(VersionCheck, PassesOnlyTheAnnouncedVersion) { expectAsTheCaseSays(&checkVersion); }

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "checks/app_checks.h"
#include "support/fake_tools.h"
#include "support/files.h"
#include "support/test_product.h"

namespace morvane::test_support {

struct CheckCase {
  const char* name;
  std::map<std::string, std::string> info;  // the app's Info.plist; a key not here does not exist
  std::optional<CheckFailure> refusal;      // none: the check lets the app through
  // The tools the check ran, in order: "PlistBuddy KEY" for a key of the
  // app's Info.plist, any other as its command line ("/usr/bin/sw_vers
  // -productVersion").
  std::vector<std::string> ran;
  // Tool -> its answer to every call, instead of the fakes' (a tool that
  // fails, that the installer, ending, does not start, or another Mac's fact).
  std::map<std::string, RunResult> answers = {};
  // The bytes of Contents/MacOS/<CFBundleExecutable>; none: no such file.
  std::optional<std::string> executable = std::nullopt;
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
  // Runs `check` on the case's app and expects the case's answer and tools.
  void expectAsTheCaseSays(CheckResult (*check)(const CheckedApp& app)) {
    const CheckCase& c = GetParam();
    for (const auto& [key, value] : c.info) tools.plist[app.string() + ":" + key] = value;
    std::filesystem::create_directories(app / "Contents" / "MacOS");
    if (c.executable) {
      ASSERT_TRUE(c.info.contains("CFBundleExecutable")) << "an executable without its name in the Info.plist";
      writeFile(app / "Contents" / "MacOS" / c.info.at("CFBundleExecutable"), *c.executable);
    }
    for (const auto& [tool, answer] : c.answers) {
      ASSERT_TRUE(tools.answers.contains(tool)) << "the fakes know no " << tool;
      tools.answers[tool] = [answer](const std::vector<std::string>&) { return answer; };
    }
    const CheckResult checked = check(CheckedApp{app, kTestBundleId, testRelease(), tools.runner()});
    EXPECT_EQ(toolsRun(), c.ran) << "other tools, or in another order";
    if (!c.refusal) {
      EXPECT_TRUE(checked.ok()) << "refused an app the case lets through";
      return;
    }
    ASSERT_FALSE(checked.ok()) << "let through an app the case refuses";
    EXPECT_TRUE(checked.error() == *c.refusal) << "another failure, or the same with other findings (kind "
                                               << checked.error().index() << ", not " << c.refusal->index() << ")";
  }

  // The calls made, in order, as CheckCase::ran writes them.
  std::vector<std::string> toolsRun() const {
    std::vector<std::string> ran;
    const std::string plist = (app / "Contents" / "Info.plist").string();
    for (const auto& call : tools.calls) {
      if (call.size() == 4 && call[0] == FakeTools::plistBuddy && call[1] == "-c" && call[2].starts_with("Print :") &&
          call[3] == plist) {
        ran.push_back("PlistBuddy " + call[2].substr(std::string("Print :").size()));
        continue;
      }
      std::string line;
      for (const auto& word : call) line += (line.empty() ? "" : " ") + word;
      ran.push_back(line);
    }
    return ran;
  }

  TemporaryFolder stage{"morvane-check-"};
  const std::filesystem::path app = stage / "MORVANE.app";
  FakeTools tools;
};

}  // namespace morvane::test_support
