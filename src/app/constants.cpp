/*
 * Forms the update addresses and install paths from the build-time values and hands them out as
 * records. The strings are built during static initialization, so another file's static
 * initializers must not rely on them.
 */
#include "app/constants.h"

#include "build_config.h"

namespace morvane {

// Defined in the order in which they are formed: each may use those above it.
const std::string metadataURL = std::string(kUpdateOrigin) + "/updates/latest-mac.yml";
const std::string downloadBase = std::string(kUpdateOrigin) + "/updates/";
const std::string appName = "MORVANE";
const std::string legacyAppName = "Morvane Desktop";
const std::string bundleId = kBundleId;
const std::string installPath = "/Applications/" + appName + ".app";
const std::string legacyInstallPath = "/Applications/" + legacyAppName + ".app";

// Filled by position: the order must match the fields of Constants, and as all are strings, a swap
// would still compile.
Constants Constants::compiledIn() {
  return {morvane::metadataURL,  morvane::downloadBase, morvane::appName,    morvane::legacyAppName,
          morvane::bundleId,     morvane::installPath,  morvane::legacyInstallPath};
}

Constants Constants::withOrigin(const std::string& origin) {
  Constants c = compiledIn();
  c.metadataURL = origin + "/updates/latest-mac.yml";
  c.downloadBase = origin + "/updates/";
  return c;
}

}  // namespace morvane
