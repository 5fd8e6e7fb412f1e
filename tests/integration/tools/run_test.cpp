#include "tools/run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "support/case_name.h"
#include "support/files.h"
#include "tools/child_signal.h"

namespace morvane {
namespace {

// A tool that starts: its exit status, and its standard output and error in the one order they were written.
struct RunCase {
  const char* name;
  std::string tool;
  std::vector<std::string> arguments;
  RunResult expected;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
class RunOutput : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunOutput, IsTheToolsStatusAndOutput) {
  const RunCase& c = GetParam();
  const RunResult result = run(c.tool, c.arguments);
  EXPECT_EQ(result.status, c.expected.status);
  EXPECT_EQ(result.output, c.expected.output);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, RunOutput,
    ::testing::Values(
        RunCase{"stdout and stderr through one pipe", "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"},
                {3, "out\nerr\n"}},
        RunCase{"stderr only", "/bin/sh", {"-c", "printf 'only error' >&2"}, {0, "only error"}},
        RunCase{"arguments unchanged without a shell", "/usr/bin/printf", {"%s|", "a b", "$HOME", "'\"", ""},
                {0, "a b|$HOME|'\"||"}},
        RunCase{"success without output", "/bin/true", {}, {0, ""}}),
    test_support::CaseName{});

TEST(Run, LaunchFailuresGiveMinusOneAndADescriptionNamingTheTool) {
  const test_support::TemporaryFolder dir("morvane-run-test-");
  const auto notExecutable = dir / "plain.txt";
  test_support::writeFile(notExecutable, "text");
  std::filesystem::permissions(notExecutable, std::filesystem::perms::owner_read);

  for (const std::string& path : {std::string("/nonexistent/tool"), dir.path().string(), notExecutable.string()}) {
    SCOPED_TRACE(path);
    const RunResult result = run(path, {"x"});
    EXPECT_EQ(result.status, -1);
    EXPECT_FALSE(result.output.empty());
    EXPECT_NE(result.output.find(path), std::string::npos);
  }
}

TEST(Run, DescriptorsWithoutCloseOnExecStayWithTheRunner) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a library might open it
  ASSERT_GE(leaked, 0);
  const RunResult result = run("/bin/sh", {"-c", "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo open || echo closed"});
  ::close(leaked);
  EXPECT_EQ(result.output, "closed\n");
}

// The two ways a tool is kept from the installer's descriptors: the system
// call that `run` uses here, and the close action for each descriptor that
// `run` uses on systems without one.
struct ClosingCase {
  const char* name;
  RunResult (*runner)(const std::string&, const std::vector<std::string>&);
};
void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }
class DescriptorClosingTest : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(DescriptorClosingTest, InheritedDescriptorsDoNotReachTheTool) {
  // Opened without close-on-exec, as libraries open their sockets and files:
  // a low descriptor, the highest one the table allows, and both ends of a
  // pipe (a leaked writing end would keep its reader from ever seeing EOF).
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  const long limit = ::sysconf(_SC_OPEN_MAX);
  ASSERT_GT(limit, 3);
  const int high = ::dup2(low, static_cast<int>(limit - 1));
  ASSERT_EQ(high, limit - 1);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);

  std::string script = "for fd in";
  for (const int fd : {low, high, pipeEnds[0], pipeEnds[1]}) script += " " + std::to_string(fd);
  script += "; do [ -e /proc/$$/fd/$fd ] && echo \"$fd reached the tool\"; done; echo out; echo err >&2";
  const RunResult result = GetParam().runner("/bin/sh", {"-c", script});
  for (const int fd : {low, high, pipeEnds[0], pipeEnds[1]}) ::close(fd);

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "out\nerr\n");
}

TEST_P(DescriptorClosingTest, StandardInputStaysWithTheTool) {
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], "from the installer's stdin", 26), 26);
  ::close(input[1]);
  const int savedStdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(::dup2(input[0], STDIN_FILENO), STDIN_FILENO);
  ::close(input[0]);

  const RunResult result = GetParam().runner("/bin/cat", {});
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "from the installer's stdin");
}

INSTANTIATE_TEST_SUITE_P(Ways, DescriptorClosingTest,
                         ::testing::Values(ClosingCase{"systemCall",
                                                       [](const std::string& tool, const std::vector<std::string>& arguments) {
                                                         return run(tool, arguments);
                                                       }},
                                           ClosingCase{"oneCloseEach", &runClosingEachInheritedDescriptor}),
                         test_support::CaseName{});

TEST(Run, AGivenEnvironmentIsAllTheToolGets) {
  ::setenv("MORVANE_RUN_TEST_INHERITED", "yes", 1);
  const RunResult given = run("/usr/bin/env", {}, ToolEnvironment{{"PATH=/usr/bin:/bin", "LANG=zh_CN.UTF-8"}});
  const RunResult inherited = run("/usr/bin/env", {});
  ::unsetenv("MORVANE_RUN_TEST_INHERITED");
  EXPECT_EQ(given.status, 0);
  EXPECT_EQ(given.output, "PATH=/usr/bin:/bin\nLANG=zh_CN.UTF-8\n");
  EXPECT_NE(inherited.output.find("MORVANE_RUN_TEST_INHERITED=yes\n"), std::string::npos) << inherited.output;
  EXPECT_EQ(run("/usr/bin/env", {}, ToolEnvironment{std::vector<std::string>{}}).output, "");
}

TEST(Run, InvalidUtf8GivesEmptyOutputAndTheRealStatus) {
  const RunResult result = run("/bin/sh", {"-c", "printf 'ok\\377\\376'; exit 7"});
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.output, "");
}

TEST(Run, OutputFarLargerThanAPipeBuffer) {
  // 4 MiB on stdout and stderr: the pipe must be drained before waiting.
  const RunResult result =
      run("/bin/sh", {"-c", "head -c 2097152 /dev/zero | tr '\\0' a; head -c 2097152 /dev/zero | tr '\\0' b >&2"});
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(result.output.size(), 4194304u);
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), 'a'), 2097152);
}

TEST(Run, ChildHoldsThePipeOnlyAsStdoutAndStderr) {
  // A leaked copy of either end would keep the pipe open (a reader waiting
  // for end of file would hang on grandchildren) or let the tool read its own output.
  const RunResult result = run("/bin/sh", {"-c",
                                           "out=$(readlink /proc/$$/fd/1); n=0; "
                                           "for f in /proc/$$/fd/*; do "
                                           "[ \"$(readlink \"$f\")\" = \"$out\" ] && n=$((n+1)); done; echo $n"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "2\n");
}

// Sets SIGCHLD to be ignored, as a parent may hand it on through exec, and
// puts back the disposition it found when it goes.
class ChildSignalIgnored {
 public:
  ChildSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGCHLD, &ignore, &saved_);
  }
  ~ChildSignalIgnored() { ::sigaction(SIGCHLD, &saved_, nullptr); }
  ChildSignalIgnored(const ChildSignalIgnored&) = delete;
  ChildSignalIgnored& operator=(const ChildSignalIgnored&) = delete;

 private:
  struct sigaction saved_ {};
};

// With SIGCHLD ignored the system reaps each child itself and every wait
// fails with ECHILD: the tool's outcome is unknown, which is no success.
TEST(Run, AFailedWaitIsAFailureWithItsDescription) {
  const ChildSignalIgnored ignored;
  for (const std::string script : {"exit 0", "echo done; exit 3"}) {
    SCOPED_TRACE(script);
    const RunResult result = run("/bin/sh", {"-c", script});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.output, platform::errorFromErrno(ECHILD).localizedDescription);
  }
}

TEST(Run, TheDefaultChildSignalRestoredGivesTheToolsStatusBack) {
  const ChildSignalIgnored ignored;
  restoreDefaultChildSignal();
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, 0);
  const RunResult result = run("/bin/sh", {"-c", "echo done; exit 3"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output, "done\n");
}

struct PlistCase {
  const char* name;
  RunResult toolResult;
  std::optional<std::string> expected;
};
void PrintTo(const PlistCase& c, std::ostream* os) { *os << c.name; }
class PlistValueTest : public ::testing::TestWithParam<PlistCase> {};

TEST_P(PlistValueTest, GivesTheTrimmedValueOrTheToolsFailure) {
  std::string seenTool;
  std::vector<std::string> seenArguments;
  const ToolRunner runner = [&](const std::string& tool, const std::vector<std::string>& arguments,
                                const ToolEnvironment&) {
    seenTool = tool;
    seenArguments = arguments;
    return GetParam().toolResult;
  };
  const auto value = plistValue("/Applications/MORVANE.app", "CFBundleShortVersionString", runner);
  if (GetParam().expected) {
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value(), *GetParam().expected);
  } else {
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().status, GetParam().toolResult.status);
    EXPECT_EQ(value.error().output, GetParam().toolResult.output);
  }
  EXPECT_EQ(seenTool, "/usr/libexec/PlistBuddy");
  EXPECT_EQ(seenArguments, (std::vector<std::string>{"-c", "Print :CFBundleShortVersionString",
                                                    "/Applications/MORVANE.app/Contents/Info.plist"}));
}

INSTANTIATE_TEST_SUITE_P(
    Results, PlistValueTest,
    ::testing::Values(PlistCase{"value with blanks and newline", {0, "  2.0.1 \n"}, "2.0.1"},
                      PlistCase{"only white space", {0, " \n\t"}, std::nullopt},
                      PlistCase{"missing key", {1, "Print: Entry, \":X\", Does Not Exist"}, std::nullopt},
                      PlistCase{"tool missing",
                                {-1, platform::spawnError("/usr/libexec/PlistBuddy", ENOENT).localizedDescription},
                                std::nullopt}),
    test_support::CaseName{});

}  // namespace
}  // namespace morvane
