#pragma once
// The facts of the Mac the installer runs on, each asked of the system's own
// tool through a runner: the macOS version, the Darwin release and the
// processor. None when the tool gives no answer of the expected form (it did
// not start, the installer is ending, it printed something else).

#include <optional>
#include <string>
#include <string_view>

#include "tools/run.h"

namespace morvane {

inline constexpr const char* kSwVersTool = "/usr/bin/sw_vers";
inline constexpr const char* kSysctlTool = "/usr/sbin/sysctl";
// What both start with: nothing of the installer's environment but PATH.
inline const ToolEnvironment kMachineToolEnvironment = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};

// `sw_vers -productVersion`: "14.4", "10.15.7"; a dotted number.
std::optional<std::string> macOSVersion(const ToolRunner& run);

// `sysctl -n kern.osrelease`: the kernel's release, "23.4.0" on macOS 14.4;
// a dotted number.
std::optional<std::string> darwinRelease(const ToolRunner& run);

enum class Processor { appleSilicon, intel };

// `sysctl -n hw.optional.arm64`: 1 on Apple silicon, also while the
// installer itself runs translated; 0, nothing, or no such name (a status of
// 1 or above, or "unknown oid") on an Intel Mac.
std::optional<Processor> processor(const ToolRunner& run);

// The macOS major version of a Darwin release, as the user knows it: 20 to
// 24 are macOS 11 to 15, 25 and above macOS 26 and above, 19 and below
// 10.(N-4) (10.15 … 10.0). The minors do not map one to one, so the major
// alone. None for a release that is not a dotted number.
std::optional<std::string> macOSOfDarwin(std::string_view release);

}  // namespace morvane
