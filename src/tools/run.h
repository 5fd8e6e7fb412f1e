#pragma once
// Starting command-line tools and reading a bundle's Info.plist values.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace morvane {

struct RunResult {
  std::int32_t status;  // the tool's exit status; -1 when it could not be started
                        // or its end could not be waited for
  std::string output;   // stdout and stderr as one UTF-8 text; empty if not valid UTF-8;
                        // the launch or wait error's description when status is -1
  bool operator==(const RunResult&) const = default;
};

// The environment a tool starts with: none, the installer's own; otherwise
// exactly these NAME=value entries.
using ToolEnvironment = std::optional<std::vector<std::string>>;

// Starts `executable` with `arguments` (no shell in between), reads everything
// it prints until it closes its output, then waits for it. Blocks; never throws.
// The tool keeps standard input and gets no other descriptor of the installer:
// on Apple platforms through POSIX_SPAWN_CLOEXEC_DEFAULT, on glibc 2.34+
// through closefrom, elsewhere as runClosingEachInheritedDescriptor does.
RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
              const ToolEnvironment& environment = std::nullopt);

// `run` as it is on systems with no call that closes every inherited
// descriptor at once: each descriptor above 2 that is open without
// close-on-exec gets a close action of its own. Declared here so that it is
// tested on every system.
RunResult runClosingEachInheritedDescriptor(const std::string& executable,
                                            const std::vector<std::string>& arguments);

// The signature of `run`, for callers that take the runner as a service.
using ToolRunner = std::function<RunResult(const std::string& executable, const std::vector<std::string>& arguments,
                                           const ToolEnvironment& environment)>;

// A tool that gave no answer: what it ended with (-1: it did not start).
struct ToolFailure {
  std::int32_t status;
  std::string output;
};

// One top-level key of the Info.plist of the bundle at `inAppAt`, trimmed;
// a failure when the tool fails (no such key, no such file) or prints only
// white space.
platform::Result<std::string, ToolFailure> plistValue(const std::string& inAppAt, const std::string& key,
                                                      const ToolRunner& runner);

}  // namespace morvane
