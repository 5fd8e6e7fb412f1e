/*
 * Builds the product's addresses and install paths from an origin and a bundle identifier. The
 * names are assigned before the paths, which are put together from them.
 */
#include "installer/product.h"

namespace morvane {

Product Product::servedFrom(const std::string& origin, const std::string& bundleId) {
  Product product;
  product.metadataURL = origin + "/updates/latest-mac.yml";
  product.downloadBase = origin + "/updates/";
  product.appName = "MORVANE";
  product.legacyAppName = "Morvane Desktop";
  product.bundleId = bundleId;
  product.installPath = "/Applications/" + product.appName + ".app";
  product.legacyInstallPath = "/Applications/" + product.legacyAppName + ".app";
  return product;
}

}  // namespace morvane
