#pragma once
// File operations the installer needs, each reporting an error value.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"

namespace morvane::platform {

// $TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temporaryDirectory();

// Creates the directory and any missing parents; an existing directory is no error.
std::optional<Error> createDirectory(const std::filesystem::path& path);

// Renames when possible; across file systems copies and removes the source.
// An existing destination is an error (nothing is overwritten).
std::optional<Error> moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Names of the entries directly inside `path`, in the order the file system
// returns them; "." and ".." are left out.
Result<std::vector<std::string>> contentsOfDirectory(const std::filesystem::path& path);

// Writes `text` to a temporary file in the same folder, flushes it to disk and
// renames it over `path`: readers see the old contents or the whole new ones.
std::optional<Error> writeAtomically(const std::filesystem::path& path, std::string_view text);

std::optional<Error> setPosixPermissions(const std::filesystem::path& path, mode_t mode);

}  // namespace morvane::platform
