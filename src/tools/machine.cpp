#include "tools/machine.h"

#include "platform/dotted_version.h"
#include "platform/text.h"

namespace morvane {
namespace {

// The tool's one line when it ended well and is a dotted number.
std::optional<std::string> dottedAnswer(const RunResult& result) {
  if (result.status != 0) return std::nullopt;
  std::string answer = platform::trimmed(result.output);
  if (!platform::dottedVersion(answer)) return std::nullopt;
  return answer;
}

}  // namespace

std::optional<std::string> macOSVersion(const ToolRunner& run) {
  // PATH alone: with SYSTEM_VERSION_COMPAT=1 in the installer's environment
  // every macOS from 11 on would call itself 10.16.
  return dottedAnswer(run(kSwVersTool, {"-productVersion"}, kMachineToolEnvironment));
}

std::optional<std::string> darwinRelease(const ToolRunner& run) {
  return dottedAnswer(run(kSysctlTool, {"-n", "kern.osrelease"}, kMachineToolEnvironment));
}

std::optional<Processor> processor(const ToolRunner& run) {
  const RunResult result = run(kSysctlTool, {"-n", "hw.optional.arm64"}, kMachineToolEnvironment);
  if (result.status < 0) return std::nullopt;  // not started: nothing is known
  const std::string answer = platform::trimmed(result.output);
  if (result.status == 0 && answer == "1") return Processor::appleSilicon;
  // No such name: a status of its own, or a message.
  if (result.status > 0 || answer == "0" || answer.empty() || answer.find("unknown oid") != std::string::npos) {
    return Processor::intel;
  }
  return std::nullopt;
}

std::optional<std::string> macOSOfDarwin(std::string_view release) {
  const auto fields = platform::dottedVersion(release);
  if (!fields) return std::nullopt;
  const std::uint32_t major = fields->front();
  if (major >= 25) return std::to_string(static_cast<std::uint64_t>(major) + 1);
  if (major >= 20) return std::to_string(major - 9);
  return "10." + std::to_string(major > 4 ? major - 4 : 0);
}

}  // namespace morvane
