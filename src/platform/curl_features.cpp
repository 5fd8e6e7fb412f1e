/*
 * Searches libcurl's null-terminated feature name list, checking the struct's age first because
 * older structs end before that field.
 */
#include "platform/curl_features.h"

namespace morvane::platform {

bool libcurlHasFeature(const curl_version_info_data& info, std::string_view feature) {
  if (info.age < CURLVERSION_ELEVENTH || info.feature_names == nullptr) return false;
  for (const char* const* name = info.feature_names; *name != nullptr; ++name) {
    if (feature == *name) return true;
  }
  return false;
}

}  // namespace morvane::platform
