#include "checks/app_checks.h"

namespace morvane {

CheckResult checkIdentity(const CheckedApp& app) {
  const auto found = app.info("CFBundleIdentifier");
  if (found != app.bundleId) return CheckFailure(check_failure::IdentityMismatch{app.bundleId, found});
  return {};
}

}  // namespace morvane
