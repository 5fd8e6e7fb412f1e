#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace morvane::platform {

// SHA-512 of the whole file, Base64 encoded (88 characters with padding).
// Streams the file in large chunks; none when the file cannot be read.
std::optional<std::string> sha512Base64(const std::filesystem::path& file);

}  // namespace morvane::platform
