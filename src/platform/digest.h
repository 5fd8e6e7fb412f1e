#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {

// SHA-512 of the whole file, Base64 encoded (88 characters with padding).
// Streams the file in large chunks; none when the file cannot be read.
std::optional<std::string> sha512Base64(const std::filesystem::path& file);

// SHA-512 of `bytes`, Base64 encoded as above; none only when the library
// cannot make its context.
std::optional<std::string> sha512Base64OfBytes(std::string_view bytes);

}  // namespace morvane::platform
