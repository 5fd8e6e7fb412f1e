#pragma once
// Compiled-in constants. The update origin and the bundle identifier are
// build-time values (CMake cache variables MORVANE_UPDATE_ORIGIN and
// MORVANE_BUNDLE_ID); everything else is fixed.

#include <string>

namespace morvane {

extern const std::string metadataURL;       // origin + "/updates/latest-mac.yml"
extern const std::string downloadBase;      // origin + "/updates/"
extern const std::string appName;           // "MORVANE"
extern const std::string legacyAppName;     // "Morvane Desktop"
extern const std::string bundleId;
extern const std::string installPath;       // "/Applications/" + appName + ".app"
extern const std::string legacyInstallPath; // "/Applications/" + legacyAppName + ".app"

// The seven values as one record, so that the controller can be given others in tests.
struct Constants {
  std::string metadataURL;
  std::string downloadBase;
  std::string appName;
  std::string legacyAppName;
  std::string bundleId;
  std::string installPath;
  std::string legacyInstallPath;

  static Constants compiledIn();
  // Everything as compiled in, but for another update origin (tests' servers).
  static Constants withOrigin(const std::string& origin);
};

}  // namespace morvane
