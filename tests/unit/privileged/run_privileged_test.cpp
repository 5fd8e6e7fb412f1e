#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "installer/messages.h"
#include "privileged/install_script.h"
#include "privileged/run_privileged.h"
#include "support/case_name.h"

namespace morvane {
namespace {

// What osascript ended with, and how the privileged run reads it: refused,
// or failed with its output trimmed (none: it ended well).
struct OsascriptCase {
  const char* name;
  // Exit status, then output. A status of -1 is how a tool that could not be started is given.
  RunResult osascript;
  bool refused;
  // An empty string still means a failure, one that has nothing to say; only nullopt means that no
  // Failed is expected.
  std::optional<std::string> failedWith;
};
void PrintTo(const OsascriptCase& c, std::ostream* os) { *os << c.name; }

class OsascriptOutput : public ::testing::TestWithParam<OsascriptCase> {};

// The border runs through the last line. Ending in (-128), it is a refusal; "request failed (-128)
// (1)" is a script's own message with the script's status after it. A line ending in (-128) with
// another line below it is no refusal either.
TEST_P(OsascriptOutput, IsARefusalOnlyOnItsErrorLineForMinus128) {
  const OsascriptCase& c = GetParam();
  std::vector<std::string> toolsRun;
  // The arguments and the environment stay unnamed because these cases check only which tool is
  // started.
  const ToolRunner run = [&](const std::string& tool, const std::vector<std::string>&, const ToolEnvironment&) {
    toolsRun.push_back(tool);
    return c.osascript;
  };
  const PrivilegedResult result = runPrivileged({"/tmp/morvane-stage-X/install.sh", "DIGEST"}, messages::scriptTexts(), run);
  // osascript is started once, whatever it ends with. A second attempt would show as a second
  // entry.
  EXPECT_EQ(toolsRun, std::vector<std::string>{"/usr/bin/osascript"});
  if (!c.refused && !c.failedWith) {
    // The zero status decides: the output "anything" in that case does not turn it into a failure.
    EXPECT_TRUE(result.ok());
    return;
  }
  ASSERT_FALSE(result.ok());
  // Compared with the flag in both directions, so a failure taken for a refusal is caught as well
  // as the reverse.
  EXPECT_EQ(std::holds_alternative<privileged_failure::Refused>(result.error()), c.refused);
  if (c.failedWith) {
    // get_if gives null when the error is of another kind, and the assertion then ends the test
    // before the pointer is used.
    const auto* failed = std::get_if<privileged_failure::Failed>(&result.error());
    ASSERT_NE(failed, nullptr);
    // White space is trimmed at both ends only: "  0:50: ... (1)\n" loses its indent and newline,
    // while a newline between two lines of output stays.
    EXPECT_EQ(failed->output, *c.failedWith);
  }
}

// A refusal is osascript's error line for number -128, in whatever language;
// "-128" or "cancel" anywhere else in a failure's output is no refusal.
INSTANTIATE_TEST_SUITE_P(
    Outputs, OsascriptOutput,
    ::testing::Values(
        OsascriptCase{"ended well", {0, "anything\n"}, false, std::nullopt},
        OsascriptCase{"refused in English", {1, "0:43: execution error: User canceled. (-128)\n"}, true, std::nullopt},
        OsascriptCase{"refused in Chinese", {1, "0:43: execution error: 用户已取消。 (-128)"}, true, std::nullopt},
        OsascriptCase{"refused with a localized error line", {1, "0:80: 执行错误：用户已取消。 (-128)"}, true,
                      std::nullopt},
        OsascriptCase{"refused after a warning line",
                      {1, "osascript: warning: no scripting additions\n0:43: execution error: User canceled. (-128)"},
                      true, std::nullopt},
        OsascriptCase{"stage UUID with a group starting with 128",
                      {1, "0:40: execution error: /usr/bin/ditto: /tmp/morvane-stage-5F0C2A1B-9D3E-4C7A-8B21-"
                          "1280A3F4E6D2/MORVANE.app/Contents/Info.plist: Input/output error (1)"},
                      false,
                      "0:40: execution error: /usr/bin/ditto: /tmp/morvane-stage-5F0C2A1B-9D3E-4C7A-8B21-"
                      "1280A3F4E6D2/MORVANE.app/Contents/Info.plist: Input/output error (1)"},
        OsascriptCase{"folder named cancelled",
                      {1, "0:40: execution error: /bin/mv: cannot move '/Applications/MORVANE.app' to "
                          "'/Users/ann/cancelled/MORVANE.20260101120000.app': Permission denied (1)"},
                      false,
                      "0:40: execution error: /bin/mv: cannot move '/Applications/MORVANE.app' to "
                      "'/Users/ann/cancelled/MORVANE.20260101120000.app': Permission denied (1)"},
        OsascriptCase{"Cancel capitalised in a path",
                      {1, "0:40: execution error: ditto: /Volumes/Cancel Me/MORVANE.app: Read-only file system (1)"},
                      false, "0:40: execution error: ditto: /Volumes/Cancel Me/MORVANE.app: Read-only file system (1)"},
        OsascriptCase{"CANCEL in capitals", {1, "OPERATION CANCELLED BY POLICY"}, false,
                      "OPERATION CANCELLED BY POLICY"},
        OsascriptCase{"script line ending in (-128), then the script's status",
                      {1, "0:40: execution error: helper: request failed (-128) (1)"}, false,
                      "0:40: execution error: helper: request failed (-128) (1)"},
        OsascriptCase{"earlier line ending in (-128)",
                      {1, "0:40: execution error: helper: request failed (-128)\nmv: cannot move (1)\n"}, false,
                      "0:40: execution error: helper: request failed (-128)\nmv: cannot move (1)"},
        OsascriptCase{"script failed", {1, "  0:50: execution error: mv: cannot move (1)\n"}, false,
                      "0:50: execution error: mv: cannot move (1)"},
        OsascriptCase{"only white space", {1, " \n\t"}, false, ""},
        OsascriptCase{"osascript missing", {-1, "无法启动“/usr/bin/osascript”：文件不存在"}, false,
                      "无法启动“/usr/bin/osascript”：文件不存在"}),
    test_support::CaseName{});

// The folder a failed run names as keeping old copies: what follows the
// script's text to the end of its line, osascript's status cut off, and
// only that; none when the output names none.
TEST(OldCopiesKeptIn, IsTheFolderAfterTheTextWithoutTheStatus) {
  const ScriptTexts texts = messages::scriptTexts();
  const std::string kept = texts.oldCopiesKept;
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"0:9: execution error: " + kept + "/Applications/.MORVANE.X/held (1)", "/Applications/.MORVANE.X/held"},
      {"0:9: execution error: " + kept + "/Applications/.MORVANE.X/held (143)", "/Applications/.MORVANE.X/held"},
      {"mv: busy\n0:9: execution error: " + kept + "/Applications/a (copy)/held (1)", "/Applications/a (copy)/held"},
      {kept + "/Applications/a (2)/held", "/Applications/a (2)/held"},
      {"0:9: execution error: " + kept + "/A/held (1)\nosascript: a line after", "/A/held"},
      {"0:9: execution error: mv: cannot move (1)", std::nullopt},
      {"0:9: execution error: " + kept + " (1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, folder] : rows) EXPECT_EQ(oldCopiesKeptIn(output, texts), folder) << output;
}

}  // namespace
}  // namespace morvane
