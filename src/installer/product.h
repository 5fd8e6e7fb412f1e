#pragma once
// The product that the installer installs: its names, where its releases are
// served and where it lives once installed. The application builds one from
// its compiled-in values; tests, tools and benchmarks build their own.

#include <string>

#include "install/install_script.h"

namespace morvane {

struct Product {
  std::string metadataURL;        // origin + "/updates/latest-mac.yml"
  std::string downloadBase;       // origin + "/updates/"
  std::string appName;            // "MORVANE"
  std::string legacyAppName;      // "Morvane Desktop"
  std::string bundleId;
  std::string installPath;        // "/Applications/" + appName + ".app"
  std::string legacyInstallPath;  // "/Applications/" + legacyAppName + ".app"
  // The Developer ID team whose signature the new copy must carry; empty: none
  // is checked.
  std::string teamId;

  // MORVANE as released from the update server at `origin` (scheme and host,
  // no trailing "/"), identified by `bundleId`.
  static Product servedFrom(const std::string& origin, const std::string& bundleId);

  // The names and paths that the install script works on.
  InstallTarget installTarget() const;
};

}  // namespace morvane
