#include "checks/app_checks.h"

namespace morvane {

CheckResult checkIdentity(const CheckedApp& app) {
  const auto found = plistValue(app.app.string(), "CFBundleIdentifier", app.run).asOptional();
  if (found != app.bundleId) return CheckFailure(check_failure::IdentityMismatch{app.bundleId, found});
  return {};
}

}  // namespace morvane
