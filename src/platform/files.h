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

// $TMPDIR when set and non-empty, else the system's folder: on macOS the
// user's own (confstr(_CS_DARWIN_USER_TEMP_DIR)), elsewhere /tmp. Always
// absolute: a relative $TMPDIR is taken from the working directory, which the
// installer never changes, so the folder that its services take at launch
// means the same in the install script and the privileged command, which
// run elsewhere.
std::filesystem::path temporaryDirectory();

// Makes each folder of `path` that is missing, as `mkdir -p` does (mode 0777
// less the umask). Something other than a folder, or a link to one, on the
// way is ENOTDIR.
Result<void> createMissingDirectories(const std::filesystem::path& path);

// Makes one new directory that only its owner can use: mode 0700 whatever the
// umask. Missing folders above it are made first (createMissingDirectories).
// Anything already at `path` (a directory, a file, a symbolic link, dangling
// or not) is an error (EEXIST): the caller never works in a folder that
// someone else prepared.
Result<void> createPrivateDirectory(const std::filesystem::path& path);

// Renames within one file system (EXDEV across two); an existing destination
// is an error (EEXIST: nothing is overwritten).
Result<void> renameItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames when possible; across file systems copies and removes the source.
// An existing destination is an error (nothing is overwritten).
Result<void> moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Names of the entries directly inside `path`, in the order the file system
// returns them; "." and ".." are left out.
Result<std::vector<std::string>> contentsOfDirectory(const std::filesystem::path& path);

// Writes `text` to a temporary file in the same folder, flushes it to disk and
// renames it over `path`: readers see the old contents or the whole new ones.
Result<void> writeAtomically(const std::filesystem::path& path, std::string_view text);

Result<void> setPosixPermissions(const std::filesystem::path& path, mode_t mode);

// Writes all of `text` to `fd`, again after an interruption (EINTR); false,
// with errno, when a write fails.
bool writeAll(int fd, std::string_view text);

// At most `maximumBytes` from the start of the regular file at `path`, read
// without following a symbolic link at its last name (ELOOP) and without
// waiting on anything that is not a regular file (a FIFO, a device: EINVAL).
Result<std::string> readFileStart(const std::filesystem::path& path, std::size_t maximumBytes);

}  // namespace morvane::platform
