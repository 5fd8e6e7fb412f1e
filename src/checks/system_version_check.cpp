#include "checks/app_checks.h"
#include "platform/dotted_version.h"

namespace morvane {

CheckResult checkSystemVersion(const CheckedApp& app) {
  const auto required = app.info("LSMinimumSystemVersion");
  if (!required) return {};
  const auto requiredFields = platform::dottedVersion(*required);
  if (!requiredFields) return {};
  const auto running = app.macOSVersion();
  if (!running) return {};
  if (platform::compareDottedVersions(*platform::dottedVersion(*running), *requiredFields) < 0) {
    return CheckFailure(check_failure::NeedsNewerMacOS{*required, *running});
  }
  return {};
}

}  // namespace morvane
