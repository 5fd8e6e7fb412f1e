/*
 * Compares the app's CFBundleIdentifier with the expected one; a value that cannot be read fails
 * like a different one.
 */
#include "checks/app_checks.h"

namespace morvane {

CheckResult checkIdentity(const CheckedApp& app) {
  const auto identifier = plistValue(app.app.string(), "CFBundleIdentifier", app.run);
  if (!identifier || identifier.value() != app.bundleId) return CheckFailure(check_failure::IdentityMismatch{});
  return {};
}

}  // namespace morvane
