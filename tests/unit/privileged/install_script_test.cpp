#include "privileged/install_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "installer/messages.h"
#include "platform/digest.h"
#include "privileged/run_privileged.h"
#include "support/case_name.h"
#include "support/test_product.h"
#include "tools/run.h"

namespace morvane {
namespace {

const InstallSource kSource{"/tmp/morvane-installer-1/MORVANE-2.0.1-mac.zip", "c2hhNTEy+/=", 94371840, "MORVANE.app",
                            ".MORVANE.0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"};
// The apostrophe in the home folder makes every script built from kUser depend on correct quoting.
const InstallUser kUser{501, 20, "/Users/it's me"};
const ScriptTexts kTexts = messages::scriptTexts();

// Varies the team ID alone and keeps the rest of the test product's target, so a difference
// between two scripts comes from the team.
InstallTarget targetWithTeam(std::string team) {
  InstallTarget target = testProduct().installTarget();
  target.teamId = std::move(team);
  return target;
}

// The lines before the first blank one: the values root works with.
std::string headerOf(const std::string& text) { return text.substr(0, text.find("\n\n")); }

TEST(InstallScript, ValuesAreLiteralsThatBashReadsBackExactly) {
  const InstallSource source{"/tmp/x/It's a \"quoted\" $HOME `name` \\ archive.zip", "AAA+/==", 1234,
                             "It's $(MORVANE).app", ".MORVANE.$(id)"};
  const InstallUser user{501, 20, "/Users/o'neil $HOME"};
  const std::string text = installScriptText(source, targetWithTeam("ABCDE12345"), user, kTexts);
  const RunResult result =
      run("/bin/bash", {"-c", headerOf(text) + "\nprintf '%s|' \"$APP\" \"$LEGACY_APP\" \"$ARCHIVE\" \"$ARCHIVE_SHA512\" "
                                               "\"$APP_IN_ARCHIVE\" \"$BUNDLE_ID\" \"$TEAM_ID\" \"$USER_ID\" "
                                               "\"$GROUP_ID\" \"$TRASH\" \"$ARCHIVE_SIZE\" \"$WORK_NAME\""});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "/Applications/MORVANE.app|/Applications/Morvane Desktop.app|" + source.archivePath + "|" +
                               source.archiveSha512Base64 + "|" + source.appNameInArchive + "|" +
                               testProduct().bundleId + "|ABCDE12345|501|20|/Users/o'neil $HOME/.Trash|1234|.MORVANE.$(id)|");
}

// checksSignature says whether the codesign line must be in the script built for teamId.
struct ScriptCase {
  const char* name;
  std::string teamId;
  bool checksSignature;
};
// gtest finds this overload through the argument's namespace and shows the case by its name
// instead of its raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class InstallScriptShape : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(InstallScriptShape, ParsesAndKeepsItsFixedParts) {
  const std::string text = installScriptText(kSource, targetWithTeam(GetParam().teamId), kUser, kTexts);
  const RunResult syntax = run("/bin/bash", {"-n", "-c", text});
  EXPECT_EQ(syntax.status, 0) << syntax.output;
  EXPECT_TRUE(text.starts_with("#!/bin/bash\nset -euo pipefail\numask 022\n"));
  EXPECT_TRUE(text.ends_with("\n  exit 1\nfi"));
  // Root moves nothing into the Trash, and nothing of it may become a copy.
  EXPECT_EQ(text.find("$TRASH/"), std::string::npos);
  EXPECT_EQ(text.find("/bin/cp "), std::string::npos);
  // The quit requests go as the user, only to an app that runs, and without
  // waiting for its answer.
  EXPECT_NE(text.find("/bin/launchctl asuser \"$USER_ID\" /usr/bin/sudo -u \"#$USER_ID\" /usr/bin/osascript -e "
                      "'if application \"MORVANE\" is running then\nignoring application responses\n"
                      "tell application \"MORVANE\" to quit\nend ignoring\nend if' >/dev/null 2>&1 || true"),
            std::string::npos);
  // The waits are on the clock.
  EXPECT_NE(text.find("UNTIL=$((SECONDS + $1))"), std::string::npos);
  EXPECT_EQ(text.find("sleep 1\n"), std::string::npos);
  EXPECT_EQ(text.find("sleep 2\n"), std::string::npos);
  // The new copy is opened by the installer, as the user, never by root.
  EXPECT_EQ(text.find("/usr/bin/open "), std::string::npos);
  // Only the user's own processes of either app are ended: those whose
  // command line starts with the executable's full path.
  EXPECT_NE(text.find("/usr/bin/pkill -U \"$USER_ID\" -f '^/Applications/MORVANE\\.app/Contents/MacOS/'"),
            std::string::npos);
  EXPECT_NE(text.find("/usr/bin/pkill -U \"$USER_ID\" -f '^/Applications/Morvane Desktop\\.app/Contents/MacOS/'"),
            std::string::npos);
  // Nothing is taken from the root shell's environment.
  EXPECT_EQ(text.find("$HOME"), std::string::npos);
  EXPECT_EQ(text.find("$STAGED"), std::string::npos);
  EXPECT_EQ(text.find("/usr/bin/codesign --verify --deep --strict -R \"=anchor apple generic and identifier "
                      "\\\"$BUNDLE_ID\\\" and certificate leaf[subject.OU] = \\\"$TEAM_ID\\\"\" \"$NEW\" >/dev/null 2>&1") !=
                std::string::npos,
            GetParam().checksSignature);
  // Every check comes before the first old copy moves.
  const auto firstMove = text.find("/bin/mv \"$APP\"");
  ASSERT_NE(firstMove, std::string::npos);
  for (const char* check : {"ARCHIVE_SHA512\" ]", "BUNDLE_ID\" ]", "/usr/sbin/chown -R -h \"$USER_ID:$GROUP_ID\" \"new/",
                            "-exec /bin/chmod go-w,ug-s {} +", "-exec /bin/chmod -N {} +", "/usr/bin/xattr -d -r -s com.apple.quarantine \"new/"}) {
    EXPECT_LT(text.find(check), firstMove) << check;
  }
  // Root's folder is checked as its own before anything is written into it,
  // and the Trash before anything of the user's is asked to quit.
  EXPECT_LT(text.find("-user 0 -perm 700)\" ] || [ -n \"$(/bin/ls -A .)\" ]"), text.find("/usr/bin/perl -e "));
  EXPECT_LT(text.find(shellQuote(kTexts.trashNotUsers)), text.find("end if'"));
  // Earlier folders of root's are recovered before this run's exists, and
  // the trap is in place before it does.
  EXPECT_LT(text.find("(recover \"${EARLIER##*/}\")"), text.find("trap finish EXIT"));
  EXPECT_LT(text.find("trap finish EXIT"), text.find("/bin/mkdir -m 700 \"$WORK\""));
}

// One case for each side of the signature branch.
INSTANTIATE_TEST_SUITE_P(Teams, InstallScriptShape,
                         ::testing::Values(ScriptCase{"no team", "", false},
                                           ScriptCase{"with a team", "ABCDE12345", true}),
                         test_support::CaseName{});

// A text that bash would read as code if it were not quoted.
std::string hostile(const std::string& name, const std::string& marker) {
  // The marker is named in both $( ) and backticks, so either kind of substitution would create
  // the file. The apostrophe would close a single-quoted string and let the rest be read as code.
  // The full-width marks must come through as well.
  return name + "：it's \"$(touch " + marker + ")\" `touch " + marker + "` \\ $HOME ${PATH} ！";
}

ScriptTexts hostileTexts(const std::string& marker) {
  return ScriptTexts{
      .workFolderReplaced = hostile("workFolderReplaced", marker),
      .archiveChanged = hostile("archiveChanged", marker),
      .noApplication = hostile("noApplication", marker),
      .identityMismatch = hostile("identityMismatch", marker),
      .signatureInvalid = hostile("signatureInvalid", marker),
      .otherSigner = hostile("otherSigner", marker),
      .signatureUncheckedBefore = hostile("signatureUncheckedBefore", marker),
      .signatureUncheckedAfter = hostile("signatureUncheckedAfter", marker),
      .trashNotUsers = hostile("trashNotUsers", marker),
      .installPathTaken = hostile("installPathTaken", marker),
      .oldCopiesKept = hostile("oldCopiesKept", marker),
      .scriptChanged = hostile("scriptChanged", marker),
      .unsafeMemberPath = hostile("unsafeMemberPath", marker),
  };
}

// Each line of the script that writes a text to the error output, run alone
// by bash with the values it names: it writes the text as it was handed in,
// followed or surrounded by the value, and runs nothing of it.
TEST(InstallScript, WritesEachTextAsItIsHandedIn) {
  char folder[] = "/tmp/install-texts-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string marker = std::string(folder) + "/ran";
  const ScriptTexts texts = hostileTexts(marker);
  const std::string text = installScriptText(kSource, targetWithTeam("ABCDE12345"), kUser, texts);
  std::vector<std::string> written;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto echo = line.find("echo ");
    const auto end = line.find(">&2");
    if (echo == std::string::npos || end == std::string::npos) continue;
    const RunResult result =
        run("/bin/bash", {"-c", "set -- .earlier; HERE=/work APP_FOLDER_REAL=/apps SIGNATURE=7 TRASH=/trash APP=/app; " +
                                    line.substr(echo, end + 3 - echo) + " 2>&1"});
    EXPECT_EQ(result.status, 0) << line;
    written.push_back(result.output);
  }
  std::vector<std::string> expected = {
      texts.oldCopiesKept + "/work/held\n",
      texts.oldCopiesKept + "/apps/.earlier/held\n",
      texts.workFolderReplaced + "\n",
      texts.archiveChanged + "\n",
      texts.noApplication + "\n",
      texts.unsafeMemberPath + "\n",
      texts.identityMismatch + "\n",
      texts.signatureInvalid + "\n",
      texts.otherSigner + "\n",
      texts.signatureUncheckedBefore + "7" + texts.signatureUncheckedAfter + "\n",
      texts.trashNotUsers + "/trash\n",
      texts.installPathTaken + "/app\n",
  };
  std::sort(written.begin(), written.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written, expected);
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(folder);
}

// Root's check of what it unpacked, run alone in a folder that holds an
// archive and a tree as an unpacking tool may have left it.
struct UnpackedTreeCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> members;  // name, and a link's target after "->"
  std::string tree;  // bash that makes `unpacked` (in the folder) from nothing
  bool passes;
};
void PrintTo(const UnpackedTreeCase& c, std::ostream* os) { *os << c.name; }

class RootsUnpackedTree : public ::testing::TestWithParam<UnpackedTreeCase> {};

TEST_P(RootsUnpackedTree, IsExactlyTheMemberListReachedWithoutALink) {
  const std::string text = installScriptText(kSource, targetWithTeam(""), kUser, kTexts);
  const auto start = text.find("MEMBERS=0\n");
  ASSERT_NE(start, std::string::npos);
  const auto end = text.find("\nfi\n", start);
  ASSERT_NE(end, std::string::npos);
  const std::string check = text.substr(start, end + 3 - start);
  char folder[] = "/tmp/unpacked-tree-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // The archive, written member by member (a link as a symbolic-link entry).
  std::string members;
  for (const auto& [name, target] : GetParam().members) members += shellQuote(name) + " " + shellQuote(target) + " ";
  const RunResult zipped =
      run("/bin/bash", {"-c", "cd " + shellQuote(folder) + " && /usr/bin/python3 -c " + shellQuote(R"(
import sys, zipfile
with zipfile.ZipFile("archive.zip", "w") as archive:
    rest = sys.argv[1:]
    for name, target in zip(rest[0::2], rest[1::2]):
        if target.startswith("->"):
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = 0o120777 << 16
            archive.writestr(info, target[2:])
        elif name.endswith("/"):
            archive.writestr(zipfile.ZipInfo(name), "")
        else:
            archive.writestr(name, "x")
)") + " " + members + " && mkdir unpacked && (cd unpacked && " + GetParam().tree + ")"});
  ASSERT_EQ(zipped.status, 0) << zipped.output;
  const RunResult result = run("/bin/bash", {"-c", "set -euo pipefail; cd " + shellQuote(folder) + "; " + check +
                                                       "; echo passed"});
  if (GetParam().passes) {
    EXPECT_EQ(result.output, "passed\n");
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kTexts.unsafeMemberPath + "\n");
  }
  std::filesystem::remove_all(folder);
}

const std::vector<std::pair<std::string, std::string>> kApp = {
    {"MORVANE.app/", ""}, {"MORVANE.app/Contents/Info.plist", ""}, {"MORVANE.app/Contents/MacOS/MORVANE", ""},
    {"MORVANE.app/Contents/Resources/current", "->Info.plist"}};
const char* const kAppTree =
    "mkdir -p MORVANE.app/Contents/MacOS MORVANE.app/Contents/Resources && echo x >MORVANE.app/Contents/Info.plist && "
    "echo x >MORVANE.app/Contents/MacOS/MORVANE && ln -s Info.plist MORVANE.app/Contents/Resources/current";

std::vector<std::pair<std::string, std::string>> appWith(std::vector<std::pair<std::string, std::string>> more) {
  std::vector<std::pair<std::string, std::string>> members = kApp;
  members.insert(members.end(), more.begin(), more.end());
  return members;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, RootsUnpackedTree,
    ::testing::Values(
        // Folders the paths imply count without entries of their own.
        UnpackedTreeCase{"the archive's tree", kApp, kAppTree, true},
        UnpackedTreeCase{"a file more than the list (a local header's other name)", kApp,
                         std::string(kAppTree) + " && echo x >MORVANE.app/escaped", false},
        UnpackedTreeCase{"a member missing", kApp, "mkdir -p MORVANE.app/Contents/MacOS && echo x >MORVANE.app/Contents/Info.plist",
                         false},
        // A tool that wrote through the link: the file is elsewhere, and the
        // path is reached only through the link.
        UnpackedTreeCase{"a member below a link member",
                         appWith({{"MORVANE.app/Contents/Resources/l", "->/tmp"},
                                  {"MORVANE.app/Contents/Resources/l/file", ""}}),
                         std::string(kAppTree) + " && ln -s ../MacOS MORVANE.app/Contents/Resources/l && "
                                                 "echo x >MORVANE.app/Contents/MacOS/file",
                         false},
        // A backslash the tool read as a folder's end.
        UnpackedTreeCase{"a name with backslashes", appWith({{"MORVANE.app\\Contents\\x", ""}}),
                         std::string(kAppTree) + " && echo x >MORVANE.app/Contents/x", false},
        UnpackedTreeCase{"a name with a line feed", appWith({{"MORVANE.app/a\nb", ""}}),
                         std::string(kAppTree) + " && echo x >$'MORVANE.app/a\\nb'", false},
        // Metadata members that the unpacking tool skips or turns into
        // extended attributes: left out on both sides, there or not.
        UnpackedTreeCase{"metadata members the tool left out",
                         appWith({{"__MACOSX/", ""}, {"__MACOSX/MORVANE.app/", ""},
                                  {"__MACOSX/MORVANE.app/Contents/", ""},
                                  {"__MACOSX/MORVANE.app/Contents/._Info.plist", ""}}),
                         kAppTree, true},
        UnpackedTreeCase{"metadata members the tool kept",
                         appWith({{"__MACOSX/MORVANE.app/Contents/._Info.plist", ""}}),
                         std::string(kAppTree) + " && mkdir -p __MACOSX/MORVANE.app/Contents && "
                                                 "echo x >__MACOSX/MORVANE.app/Contents/._Info.plist",
                         true}),
    test_support::CaseName{});

struct QuoteCase {
  const char* name;
  std::string text;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class ShellQuoteRoundTrip : public ::testing::TestWithParam<QuoteCase> {};

// bash must give back exactly the bytes that were quoted.
TEST_P(ShellQuoteRoundTrip, BashReadsBackTheSameBytes) {
  const std::string& text = GetParam().text;
  // printf %s adds no newline of its own, so the output can be compared byte for byte, including a
  // newline at the end of the text.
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

// The shell command inside the AppleScript literal, as AppleScript reads it.
std::string shellCommandOf(const std::string& command) {
  // The AppleScript literal is what stands between these two fixed ends, cut out by their lengths.
  const std::string head = "do shell script \"";
  const std::string tail = "\" with administrator privileges";
  EXPECT_TRUE(command.starts_with(head) && command.ends_with(tail)) << command;
  const std::string literal = command.substr(head.size(), command.size() - head.size() - tail.size());
  std::string text;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '\\' && i + 1 < literal.size()) ++i;
    text += literal[i];
  }
  return text;
}

TEST(PrivilegedRunCommand, CarriesThePathAndDigestAsItsLastWords) {
  const std::string command = privilegedRunCommand("/tmp/morvane-stage-A/install.sh", "c2hh+/=", 812, kTexts);
  EXPECT_TRUE(command.starts_with(
      "do shell script \"/usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin /bin/bash --noprofile --norc -c '"));
  EXPECT_TRUE(command.ends_with("' morvane-install '/tmp/morvane-stage-A/install.sh' 'c2hh+/=' 812\" with "
                                "administrator privileges"));
  EXPECT_EQ(shellCommandOf(privilegedRunCommand("/tmp/a\"b\\c/it's/install.sh", "d", 9, kTexts)).substr(
                shellCommandOf(command).find(" morvane-install ")),
            " morvane-install '/tmp/a\"b\\c/it'\\''s/install.sh' 'd' 9");
}

// What stands at the script's path when root reads it.
struct ScriptAtPathCase {
  const char* name;
  // Puts something at `path`, where `text` was written; `folder` is free to use.
  std::function<void(const std::string& path, const std::string& text, const std::string& folder)> change;
  bool runs;
};
void PrintTo(const ScriptAtPathCase& c, std::ostream* os) { *os << c.name; }

class PrivilegedRunScriptAtPath : public ::testing::TestWithParam<ScriptAtPathCase> {};

// Root runs its own copy of the script only when it read a regular file (not
// a link, not a FIFO, whose open would wait for a writer) of the length
// written, whose copy is the text that was written; anything else never runs
// and never holds root up.
TEST_P(PrivilegedRunScriptAtPath, RunsOnlyTheWrittenRegularFile) {
  char folder[] = "/tmp/install-command-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/it's install.sh";
  const std::string marker = std::string(folder) + "/ran";
  const std::string text = "#!/bin/bash\necho ran >" + shellQuote(marker) + "\necho \"as $0\"\n";
  {
    std::ofstream(script) << text;
  }
  GetParam().change(script, text, folder);
  const std::string written = platform::sha512Base64OfBytes(text).value();
  const auto size = static_cast<std::int64_t>(text.size());

  const RunResult result =
      run("/bin/sh", {"-c", shellCommandOf(privilegedRunCommand(script, written, size, kTexts))});
  if (GetParam().runs) {
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_NE(result.output.find("as /tmp/morvane-install."), std::string::npos) << result.output;  // the copy ran
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kTexts.scriptChanged + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PrivilegedRunScriptAtPath,
    ::testing::Values(
        ScriptAtPathCase{"as written", [](const std::string&, const std::string&, const std::string&) {}, true},
        ScriptAtPathCase{"appended to",
                         [](const std::string& path, const std::string&, const std::string&) {
                           std::ofstream(path, std::ios::app) << "echo injected\n";
                         },
                         false},
        ScriptAtPathCase{"cut short",
                         [](const std::string& path, const std::string& text, const std::string&) {
                           std::ofstream(path) << text.substr(0, text.size() - 1);
                         },
                         false},
        ScriptAtPathCase{"a link to the very text",
                         [](const std::string& path, const std::string&, const std::string& folder) {
                           std::filesystem::rename(path, folder + "/elsewhere.sh");
                           std::filesystem::create_symlink(folder + "/elsewhere.sh", path);
                         },
                         false},
        ScriptAtPathCase{"a link to a FIFO",
                         [](const std::string& path, const std::string&, const std::string& folder) {
                           std::filesystem::remove(path);
                           ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
                           std::filesystem::create_symlink(folder + "/fifo", path);
                         },
                         false},
        ScriptAtPathCase{"a link to a device",
                         [](const std::string& path, const std::string&, const std::string&) {
                           std::filesystem::remove(path);
                           std::filesystem::create_symlink("/dev/zero", path);
                         },
                         false},
        ScriptAtPathCase{"a FIFO",
                         [](const std::string& path, const std::string&, const std::string&) {
                           std::filesystem::remove(path);
                           ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                         },
                         false},
        ScriptAtPathCase{"a folder",
                         [](const std::string& path, const std::string&, const std::string&) {
                           std::filesystem::remove(path);
                           std::filesystem::create_directory(path);
                         },
                         false}),
    test_support::CaseName{});

// The text it writes when the script is not the one written runs nothing,
// whatever it holds.
TEST(PrivilegedRunCommand, ItsRefusalRunsNothingOfItsText) {
  char folder[] = "/tmp/install-command-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/install.sh";
  std::ofstream(script) << "#!/bin/bash\necho changed\n";
  const std::string injected = std::string(folder) + "/injected";
  const ScriptTexts texts = hostileTexts(injected);
  const RunResult hostile =
      run("/bin/sh", {"-c", shellCommandOf(privilegedRunCommand(script, "bm90IHRoaXM=", 22, texts))});
  EXPECT_EQ(hostile.status, 1);
  EXPECT_EQ(hostile.output, texts.scriptChanged + "\n");
  EXPECT_FALSE(std::filesystem::exists(injected));
  std::filesystem::remove_all(folder);
}

// Whatever environment the privileged shell is handed, root's bash starts
// with PATH alone: BASH_ENV, SHELLOPTS with PS4 and the like run nothing.
TEST(PrivilegedRunCommand, NothingOfTheCallersEnvironmentReachesRootsBash) {
  char folder[] = "/tmp/install-command-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/install.sh";
  const std::string injected = std::string(folder) + "/injected";
  const std::string startup = std::string(folder) + "/startup.sh";
  const std::string text = "#!/bin/bash\nenv\n";
  std::ofstream(script) << text;
  std::ofstream(startup) << "touch " << shellQuote(injected) << "\n";
  const std::string written = platform::sha512Base64OfBytes(text).value();

  const RunResult result =
      run("/bin/sh", {"-c", shellCommandOf(privilegedRunCommand(script, written,
                                                               static_cast<std::int64_t>(text.size()), kTexts))},
          ToolEnvironment{{"PATH=/usr/bin:/bin", "BASH_ENV=" + startup, "ENV=" + startup, "SHELLOPTS=xtrace",
                           "PS4=$(touch " + shellQuote(injected) + ")", "HOME=/Users/someone"}});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_FALSE(std::filesystem::exists(injected)) << result.output;
  // The script's own environment: PATH, and what bash itself sets.
  EXPECT_NE(result.output.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << result.output;
  for (const char* name : {"BASH_ENV=", "ENV=", "SHELLOPTS=", "PS4=", "HOME="}) {
    EXPECT_EQ(result.output.find(std::string("\n") + name), std::string::npos) << name << " in " << result.output;
  }
  std::filesystem::remove_all(folder);
}

TEST(PrivilegedRunEnvironment, IsPathAndTheInstallersLanguageAlone) {
  // The argument becomes LANG. With no language to pass on, LANG is left out altogether instead of
  // being set to nothing.
  EXPECT_EQ(privilegedRunEnvironment("zh_CN.UTF-8"),
            (ToolEnvironment{{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=zh_CN.UTF-8"}}));
  EXPECT_EQ(privilegedRunEnvironment(nullptr), (ToolEnvironment{{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}}));
  EXPECT_EQ(privilegedRunEnvironment(""), (ToolEnvironment{{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}}));
}

}  // namespace
}  // namespace morvane
