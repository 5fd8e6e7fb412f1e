#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "manifest/release.h"

namespace morvane {

// Reads the release manifest (UTF-8 text) with independent line-pattern
// searches (version, zip entry, size, digest, and the zip item's
// blockMapSize); none when the version or the zip entry is missing. Text that is
// not valid UTF-8 gives none as well. Archive URLs are formed under
// `downloadBase`.
std::optional<Release> parseRelease(std::string_view text, const std::string& downloadBase);

// `base` (ending in "/") with `component` appended as a relative path: "/"
// stays a separator ("mac/1.2.3/App.zip" asks for that folder on the server);
// every other byte that may not stand in a URL path segment is
// percent-encoded, so the component never becomes a URL of its own, and a
// segment that is "." or ".." is encoded so that no client resolves it.
std::string appendingPathComponent(const std::string& base, std::string_view component);

}  // namespace morvane
