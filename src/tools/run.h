#pragma once
// Starting command-line tools and reading a bundle's Info.plist values.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

struct RunResult {
  std::int32_t status;  // the tool's exit status; -1 when it could not be started
  std::string output;   // stdout and stderr as one UTF-8 text; empty if not valid UTF-8;
                        // the launch error's description when it could not be started
};

// Starts `executable` with `arguments` (no shell in between), reads everything
// it prints until it closes its output, then waits for it. Blocks; never throws.
RunResult run(const std::string& executable, const std::vector<std::string>& arguments);

// The signature of `run`, for callers that take the runner as a service.
using ToolRunner =
    std::function<RunResult(const std::string& executable, const std::vector<std::string>& arguments)>;

// One top-level key of the Info.plist of the bundle at `inAppAt`, trimmed;
// none when the tool fails or prints only white space.
std::optional<std::string> plistValue(const std::string& inAppAt, const std::string& key);
std::optional<std::string> plistValue(const std::string& inAppAt, const std::string& key,
                                      const ToolRunner& runner);

}  // namespace morvane
