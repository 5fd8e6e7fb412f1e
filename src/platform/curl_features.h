#pragma once
// What the running libcurl was built with.

#include <string_view>

#include <curl/curl.h>

namespace morvane::platform {

// Whether `info` names `feature` among libcurl's features. Some features
// (AppleSecTrust, for one) have no bit of their own, only a name, which
// libcurl lists from 7.87 on.
bool libcurlHasFeature(const curl_version_info_data& info, std::string_view feature);

}  // namespace morvane::platform
