#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace morvane {

// The archive's name when its URL gives none that can be used.
inline constexpr const char* kFallbackArchiveName = "update.zip";

// The file name a download is saved under: the last path component of the
// task's original URL, percent-decoded. A component that could not stand as
// one file name when decoded ("/", NUL, "." or "..") is kept encoded; with no
// URL, or nothing usable, "update.zip".
std::string downloadFileName(const std::optional<std::string>& originalURL);

// `name` when it has at most `maximumBytes` bytes. Else its start, cut between
// two UTF-8 characters, followed by its ".zip" when it ends so; "update.zip"
// when nothing of the start would be left.
std::string fittingFileName(const std::string& name, std::size_t maximumBytes);

}  // namespace morvane
