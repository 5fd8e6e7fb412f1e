#include "manifest/system_requirement.h"

#include "platform/dotted_version.h"
#include "tools/machine.h"

namespace morvane {

std::optional<UnmetSystem> unmetSystem(const Release& release, const ToolRunner& run) {
  if (!release.minimumSystemVersion) return std::nullopt;
  const auto minimum = platform::dottedVersion(*release.minimumSystemVersion);
  if (!minimum) return std::nullopt;
  const auto running = darwinRelease(run);
  if (!running) return std::nullopt;
  if (platform::compareDottedVersions(*platform::dottedVersion(*running), *minimum) >= 0) return std::nullopt;
  UnmetSystem unmet;
  unmet.neededMacOS = macOSOfDarwin(*release.minimumSystemVersion).value_or(*release.minimumSystemVersion);
  unmet.thisMacOS = macOSVersion(run).value_or(macOSOfDarwin(*running).value_or(*running));
  return unmet;
}

}  // namespace morvane
