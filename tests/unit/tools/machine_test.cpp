#include "tools/machine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

// The Darwin major as the user knows macOS; the minors do not map.
TEST(MacOSOfDarwin, NamesTheMajor) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"25.0.0", "26"}, {"26.1", "27"}, {"24.6.0", "15"}, {"23.4.0", "14"}, {"22.1.0", "13"}, {"20.1.0", "11"},
      {"19.6.0", "10.15"}, {"15.0.0", "10.11"}, {"5.1", "10.1"}, {"1.3.1", "10.0"}, {"23", "14"},
      {"", std::nullopt}, {"Darwin", std::nullopt}, {"23.4.0-beta", std::nullopt},
  };
  for (const auto& [release, macOS] : rows) EXPECT_EQ(macOSOfDarwin(release), macOS) << release;
}

// What sysctl -n hw.optional.arm64 says, and the processor it means.
TEST(Processor, ReadsTheAnswerOfSysctl) {
  struct Row {
    RunResult answer;
    std::optional<Processor> processor;
  };
  const std::vector<Row> rows = {
      {{0, "1\n"}, Processor::appleSilicon},
      {{0, "0\n"}, Processor::intel},
      {{0, ""}, Processor::intel},
      {{1, "sysctl: unknown oid 'hw.optional.arm64'\n"}, Processor::intel},
      {{0, "sysctl: unknown oid 'hw.optional.arm64'\n"}, Processor::intel},
      {{-1, "not started: the installer is ending"}, std::nullopt},
      {{0, "yes\n"}, std::nullopt},
      {{1, "1\n"}, Processor::intel},
  };
  for (const Row& row : rows) {
    std::vector<std::string> called;
    const auto answer = processor([&](const std::string& tool, const std::vector<std::string>& arguments,
                                      const ToolEnvironment&) {
      called.push_back(tool);
      called.insert(called.end(), arguments.begin(), arguments.end());
      return row.answer;
    });
    EXPECT_EQ(answer, row.processor) << row.answer.status << " [" << row.answer.output << "]";
    EXPECT_EQ(called, (std::vector<std::string>{"/usr/sbin/sysctl", "-n", "hw.optional.arm64"}));
  }
}

// The facts' tools get PATH alone: SYSTEM_VERSION_COMPAT=1 in the
// installer's environment would make sw_vers call macOS 11 and later 10.16.
TEST(MachineFacts, TheirToolsStartWithPathAlone) {
  std::vector<ToolEnvironment> environments;
  const ToolRunner run = [&](const std::string&, const std::vector<std::string>&, const ToolEnvironment& environment) {
    environments.push_back(environment);
    return RunResult{0, "14.4\n"};
  };
  EXPECT_EQ(macOSVersion(run), "14.4");
  EXPECT_EQ(darwinRelease(run), "14.4");
  (void)processor(run);
  ASSERT_EQ(environments.size(), 3u);
  for (const ToolEnvironment& environment : environments) {
    EXPECT_EQ(environment, (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
  }
}

TEST(MachineFacts, AreDottedNumbersOrNothing) {
  for (const RunResult& answer : {RunResult{0, "10.16 beta\n"}, RunResult{1, "14.4\n"}, RunResult{0, "\n"},
                                  RunResult{-1, "not started"}}) {
    const ToolRunner run = [&](const std::string&, const std::vector<std::string>&, const ToolEnvironment&) {
      return answer;
    };
    EXPECT_EQ(macOSVersion(run), std::nullopt) << answer.output;
    EXPECT_EQ(darwinRelease(run), std::nullopt) << answer.output;
  }
}

}  // namespace
}  // namespace morvane
