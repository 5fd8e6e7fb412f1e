#pragma once

#include <optional>
#include <string>

namespace morvane {

// The file name a download is saved under: the last path component of the
// task's original URL, percent-decoded. A component that could not stand as
// one file name when decoded ("/", NUL, "." or "..") is kept encoded; with no
// URL, or nothing usable, "update.zip".
std::string downloadFileName(const std::optional<std::string>& originalURL);

}  // namespace morvane
