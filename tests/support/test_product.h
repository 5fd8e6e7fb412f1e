#pragma once
// The product as the tests' own update origin serves it, with the bundle
// identifier and paths that the fixtures and expected texts are written for.

#include <string>

#include "installer/product.h"

namespace morvane {

inline constexpr const char* kTestOrigin = "https://updates.morvane.example";
inline constexpr const char* kTestBundleId = "com.morvane.desktop";
// The release the tests' manifests announce.
inline constexpr const char* kTestVersion = "2.0.1";

inline Product testProduct(const std::string& origin = kTestOrigin) {
  return Product::servedFrom(origin, kTestBundleId);
}

}  // namespace morvane
