/*
 * Pins the shell script that puts the staged app in place and the AppleScript command that runs it
 * as administrator. The script is compared as one whole text, so a change of wording or order has
 * to be made here as well. Quoting is also tested by use: a real /bin/bash reads the quoted value
 * back and must print the same bytes.
 */
#include "install/install_script.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/case_name.h"
#include "support/test_product.h"
#include "tools/run.h"

namespace morvane {
namespace {

TEST(InstallScript, WholeTextForStagedPathWithQuote) {
  // The shell text '\'' in STAGED closes the quoted string, adds an escaped quote and opens the
  // string again. Under set -e a failing command ends the script, so the osascript, pkill and
  // xattr lines carry || true: finding nothing to quit or kill must not stop the install.
  const std::string expected =
      "#!/bin/bash\n"
      "set -euo pipefail\n"
      "APP=\"/Applications/MORVANE.app\"\n"
      "LEGACY_APP=\"/Applications/Morvane Desktop.app\"\n"
      "STAGED='/tmp/morvane-stage-1/It'\\''s MORVANE.app'\n"
      "\n"
      "# A translocated copy is read-only; the running process must exit first.\n"
      "/usr/bin/osascript -e 'tell application \"MORVANE\" to quit' >/dev/null 2>&1 || true\n"
      "/usr/bin/osascript -e 'tell application \"Morvane Desktop\" to quit' >/dev/null 2>&1 || true\n"
      "sleep 2\n"
      "/usr/bin/pkill -f \"MORVANE.app/Contents/MacOS\" >/dev/null 2>&1 || true\n"
      "/usr/bin/pkill -f \"Morvane Desktop.app/Contents/MacOS\" >/dev/null 2>&1 || true\n"
      "sleep 1\n"
      "\n"
      "# The new copy is made whole in a private folder beside APP (the same volume,\n"
      "# so putting it in place is a rename) before any old copy moves. Until then a\n"
      "# failure leaves the old copies where they are; any exit removes the folder.\n"
      "NEW_DIR=\"$(/usr/bin/mktemp -d \"$(/usr/bin/dirname \"$APP\")/.MORVANE.XXXXXX\")\"\n"
      "trap '/bin/rm -rf \"$NEW_DIR\"' EXIT\n"
      "/usr/bin/ditto \"$STAGED\" \"$NEW_DIR/MORVANE.app\"\n"
      "\n"
      "if [ -d \"$APP\" ]; then\n"
      "  BACKUP=\"$HOME/.Trash/MORVANE.$(date +%Y%m%d%H%M%S).app\"\n"
      "  /bin/mv \"$APP\" \"$BACKUP\"\n"
      "fi\n"
      "\n"
      "# Older releases installed under the legacy name; retire that copy too so\n"
      "# the user doesn't end up with two side-by-side builds.\n"
      "if [ -d \"$LEGACY_APP\" ]; then\n"
      "  LEGACY_BACKUP=\"$HOME/.Trash/Morvane Desktop.$(date +%Y%m%d%H%M%S).app\"\n"
      "  /bin/mv \"$LEGACY_APP\" \"$LEGACY_BACKUP\"\n"
      "fi\n"
      "\n"
      "/bin/mv \"$NEW_DIR/MORVANE.app\" \"$APP\"\n"
      "\n"
      "# Without this the app runs translocated from a read-only copy and Squirrel\n"
      "# can never replace it, so in-app updates would fail forever.\n"
      "/usr/bin/xattr -dr com.apple.quarantine \"$APP\" 2>/dev/null || true\n"
      "\n"
      "/usr/bin/open \"$APP\"";
  const std::string text = installScriptText("/tmp/morvane-stage-1/It's MORVANE.app", testProduct().installTarget());
  EXPECT_EQ(text, expected);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 39);  // 40 lines, no final line feed
}

TEST(InstallScript, StagedPathLineIsReadBackByBash) {
  // Within double quotes bash would expand $HOME and run `name`, so the path comes back intact
  // only if the script's line keeps them literal.
  const std::string path = "/tmp/x/It's a \"quoted\" $HOME `name` \\ app.app";
  const std::string text = installScriptText(path, testProduct().installTarget());
  // Cuts out the STAGED assignment alone, up to its line feed, so that bash does not run the lines
  // that quit and move apps.
  const auto begin = text.find("STAGED=");
  const std::string line = text.substr(begin, text.find('\n', begin) - begin);
  const RunResult result = run("/bin/bash", {"-c", line + "; printf %s \"$STAGED\""});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, path);
}

struct QuoteCase {
  const char* name;
  std::string text;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class ShellQuoteRoundTrip : public ::testing::TestWithParam<QuoteCase> {};

// bash must give back exactly the bytes that were quoted.
TEST_P(ShellQuoteRoundTrip, BashReadsBackTheSameBytes) {
  const std::string& text = GetParam().text;
  // The quoted text follows a fixed %s, so printf does not interpret its backslashes or a leading
  // dash. No line feed is added, and run must not trim one: the "newlines and tabs" row ends in
  // one.
  const RunResult result = run("/bin/bash", {"-c", "printf %s " + shellQuote(text)});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, text);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, ShellQuoteRoundTrip,
    ::testing::Values(QuoteCase{"empty", ""}, QuoteCase{"single quote", "'"},
                      QuoteCase{"quotes mixed", "a'b\"c''d'"}, QuoteCase{"dollar", "$HOME ${PATH} $(id)"},
                      QuoteCase{"backticks", "`echo pwned`"}, QuoteCase{"backslashes", "\\ \\\\ \\n \\'"},
                      QuoteCase{"newlines and tabs", "line1\nline2\r\n\tend\n"},
                      QuoteCase{"globs and operators", "* ? [a] ; | & > < ( ) { } ! #"},
                      QuoteCase{"non-ASCII", "安装 «MORVANE» ✓"},
                      QuoteCase{"leading dash", "-n -e"}),
    test_support::CaseName{});

// The path is quoted twice: in single quotes for the shell, then as part of an AppleScript string
// literal.
TEST(PrivilegedRunCommand, PlainPathIsTheDocumentedText) {
  EXPECT_EQ(privilegedRunCommand("/tmp/morvane-stage-A/install.sh"),
            "do shell script \"/bin/bash '/tmp/morvane-stage-A/install.sh'\" with administrator privileges");
}

TEST(PrivilegedRunCommand, QuotesAndBackslashesAreEscapedInsideTheLiteral) {
  EXPECT_EQ(privilegedRunCommand("/tmp/a\"b\\c/install.sh"),
            "do shell script \"/bin/bash '/tmp/a\\\"b\\\\c/install.sh'\" with administrator privileges");
  // The \ of the shell's '\'' is escaped too, so the literal reads back as the shell text.
  EXPECT_EQ(privilegedRunCommand("/tmp/it's/install.sh"),
            "do shell script \"/bin/bash '/tmp/it'\\\\''s/install.sh'\" with administrator privileges");
}

}  // namespace
}  // namespace morvane
