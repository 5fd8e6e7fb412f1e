#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "manifest/release.h"

namespace morvane {

// Reads the release manifest (UTF-8 text) with four independent line-pattern
// searches; none when the version or the zip entry is missing. Text that is
// not valid UTF-8 gives none as well. Archive URLs are formed under
// `downloadBase`.
std::optional<Release> parseRelease(std::string_view text, const std::string& downloadBase);

// `base` (ending in "/") with `component` appended as one path segment: bytes
// that may not stand in a URL path segment are percent-encoded, so the
// component can never leave the base path or become a URL of its own.
std::string appendingPathComponent(const std::string& base, std::string_view component);

}  // namespace morvane
