#pragma once
// The product that the installer installs: its names, where its releases are
// served and where it lives once installed. The application builds one from
// its compiled-in values; tests, tools and benchmarks build their own.

#include <string>

#include "privileged/install_script.h"

namespace morvane {

// The names, paths, bundle identifier and team that the install script works
// on are the product's own (InstallTarget); the rest says where it is served.
struct Product : InstallTarget {
  std::string metadataURL;   // origin + "/updates/latest-mac.yml"
  std::string downloadBase;  // origin + "/updates/"
  // The installer's own bundle identifier: its cache of downloads is
  // ~/Library/Caches/<this>. Empty: no cache.
  std::string installerBundleId;

  // MORVANE as released from the update server at `origin` (scheme and host,
  // no trailing "/"), identified by `bundleId`: installed as
  // "/Applications/MORVANE.app", retiring "/Applications/Morvane Desktop.app".
  static Product servedFrom(const std::string& origin, const std::string& bundleId);

  // The names and paths that the install script works on.
  const InstallTarget& installTarget() const { return *this; }
};

}  // namespace morvane
