#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morvane::platform {

namespace fs = std::filesystem;

namespace {

bool pathExists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool isDirectory(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// rename() that fails with EEXIST instead of replacing an existing `to`.
int renameNoReplace(const fs::path& from, const fs::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // File systems without the flag say EINVAL; fall back to check-then-rename.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP) return -1;
#endif
  if (pathExists(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

Result<void> copyThenRemove(const fs::path& from, const fs::path& to) {
  if (pathExists(to)) return errorFromErrno(EEXIST);
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    // Leave no half-copied destination behind; the source is untouched.
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return errorFromErrno(ec.value());
  }
  fs::remove_all(from, ec);
  if (ec) return errorFromErrno(ec.value());
  return {};
}

// The folder for temporary files when $TMPDIR names none.
fs::path systemTemporaryDirectory() {
#if defined(__APPLE__)
  // The user's own folder below /var/folders, which the system makes private
  // to the user; the shared /tmp never. Should the system name none, a folder
  // in which nothing can be created: the step that needs one fails with its
  // message rather than working where other users can reach.
  const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0);
  if (size > 1) {
    std::string folder(size, '\0');
    if (::confstr(_CS_DARWIN_USER_TEMP_DIR, folder.data(), size) == size) {
      folder.resize(size - 1);
      return fs::path(folder);
    }
  }
  return fs::path("/var/empty");
#else
  return fs::path("/tmp");
#endif
}

}  // namespace

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

fs::path temporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  const fs::path folder = value != nullptr && *value != '\0' ? fs::path(value) : systemTemporaryDirectory();
  if (folder.is_absolute()) return folder;
  std::error_code error;
  fs::path resolved = fs::absolute(folder, error);
  // No working directory to resolve it against (it was removed): as if unset.
  if (error) return systemTemporaryDirectory();
  return resolved;
}

Result<void> createMissingDirectories(const fs::path& path) {
  fs::path prefix;
  for (auto part = path.begin(); part != path.end(); ++part) {
    prefix /= *part;
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int error = errno;
    // A folder, or a link to one (as /var is on macOS), lets the path go on.
    if (error == EEXIST && isDirectory(prefix)) continue;
    return errorFromErrno(error == EEXIST ? ENOTDIR : error);
  }
  return {};
}

Result<void> createPrivateDirectory(const fs::path& path) {
  if (path.empty()) return errorFromErrno(ENOENT);
  if (const auto parents = createMissingDirectories(path.parent_path()); !parents) return parents;
  // mkdir never follows a symbolic link in the last component: one standing
  // there is EEXIST like any other entry.
  if (::mkdir(path.c_str(), 0700) != 0) return errorFromErrno(errno);
  // The umask can only have taken bits away from 0700; give the owner back
  // what it took. Only the owner can replace the new entry in a sticky or
  // private temporary folder, so the chmod reaches the folder just made.
  if (::chmod(path.c_str(), 0700) != 0) {
    const int error = errno;
    ::rmdir(path.c_str());
    return errorFromErrno(error);
  }
  return {};
}

Result<void> renameItem(const fs::path& from, const fs::path& to) {
  if (renameNoReplace(from, to) == 0) return {};
  return errorFromErrno(errno);
}

Result<void> moveItem(const fs::path& from, const fs::path& to) {
  if (renameNoReplace(from, to) == 0) return {};
  const int error = errno;
  if (error == EXDEV) return copyThenRemove(from, to);
  return errorFromErrno(error);
}

Result<std::vector<std::string>> contentsOfDirectory(const fs::path& path) {
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return errorFromErrno(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(directory);
  if (error != 0) return errorFromErrno(error);
  return names;
}

Result<void> writeAtomically(const fs::path& path, std::string_view text) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");

  // A hidden name beside the target, so that the final rename stays within one
  // file system. O_EXCL with a random part keeps concurrent writers apart; the
  // mode 0666 is narrowed by the umask, as for any new file.
  fs::path temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    temporary = folder / ("." + path.filename().string() + "." + randomUUIDString());
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) return errorFromErrno(errno);
  }
  if (!fd.valid()) return errorFromErrno(EEXIST);

  auto fail = [&temporary](int error) -> Result<void> {
    ::unlink(temporary.c_str());
    return errorFromErrno(error);
  };

  if (!writeAll(fd.get(), text)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.reset() != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);

  // Make the rename itself durable; a failure here no longer affects what readers see.
  const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.valid()) ::fsync(folderFd.get());
  return {};
}

Result<void> setPosixPermissions(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return errorFromErrno(errno);
  return {};
}

Result<std::string> readFileStart(const fs::path& path, std::size_t maximumBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errorFromErrno(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errorFromErrno(errno);
  if (!S_ISREG(info.st_mode)) return errorFromErrno(EINVAL);
  // Room for the whole file as it stands, plus one byte to see its end;
  // more (never past `maximumBytes`) only if it grew since.
  const auto size = info.st_size > 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
  std::string bytes(static_cast<std::size_t>(std::min<std::uintmax_t>(maximumBytes, size + 1)), '\0');
  std::size_t read = 0;
  while (read < maximumBytes) {
    if (read == bytes.size()) bytes.resize(std::min(maximumBytes, std::max<std::size_t>(bytes.size() * 2, 4096)));
    const ssize_t got = ::read(fd.get(), bytes.data() + read, bytes.size() - read);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errorFromErrno(errno);
    if (got == 0) break;
    read += static_cast<std::size_t>(got);
  }
  bytes.resize(read);
  return bytes;
}

}  // namespace morvane::platform
