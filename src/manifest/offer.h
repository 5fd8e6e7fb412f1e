#pragma once
// What the installer offers once it knows the latest release: install when no
// copy is found, reinstall when the installed copy is that release, update
// otherwise (also from a newer copy: the server's release is the one to have).

#include <optional>
#include <string>
#include <vector>

#include "tools/run.h"

namespace morvane {

enum class OfferKind { install, update, reinstall };

struct Offer {
  OfferKind kind = OfferKind::install;
  std::optional<std::string> installedVersion;  // none for install
  bool operator==(const Offer&) const = default;
};

// CFBundleShortVersionString of the first bundle in `bundles` that has one.
std::optional<std::string> installedVersion(const std::vector<std::string>& bundles, const ToolRunner& run);

// Versions are compared as Unicode text under canonical equivalence: a
// composed and a decomposed spelling of the same version are the same release.
Offer offerFor(const std::optional<std::string>& installed, const std::string& latestVersion);

}  // namespace morvane
