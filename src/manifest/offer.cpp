/*
 * Finds the installed version by trying bundles in order, then turns it and the latest version
 * into an offer.
 */
#include "manifest/offer.h"

#include "platform/text.h"

namespace morvane {

std::optional<std::string> installedVersion(const std::vector<std::string>& bundles, const ToolRunner& run) {
  for (const auto& bundle : bundles) {
    if (auto version = plistValue(bundle, "CFBundleShortVersionString", run)) return version.value();
  }
  return std::nullopt;
}

Offer offerFor(const std::optional<std::string>& installed, const std::string& latestVersion) {
  if (!installed) return {OfferKind::install, std::nullopt};
  // Only equality is tested, never order: installed 2.0 against latest 1.9 falls through to
  // update.
  if (platform::canonicallyEqual(*installed, latestVersion)) return {OfferKind::reinstall, installed};
  return {OfferKind::update, installed};
}

}  // namespace morvane
