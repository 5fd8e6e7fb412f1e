#include "privileged/trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__APPLE__)
#include <copyfile.h>
#else
#include <sys/xattr.h>
#endif

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Each step gives 0 or the errno that stopped it.
using Errno = int;

// The names in the open folder `folder`, "." and ".." left out.
Errno namesIn(int folder, std::vector<std::string>& names) {
  const int copy = ::dup(folder);  // fdopendir takes the descriptor it is given
  if (copy < 0) return errno;
  DIR* directory = ::fdopendir(copy);
  if (directory == nullptr) {
    const Errno error = errno;
    ::close(copy);
    return error;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  const Errno error = errno;
  ::closedir(directory);
  return error;
}

// The item `name` of `folder` opened without following a link, and the same
// item as `expected` says (it was not exchanged since it was looked at).
Errno openSame(int folder, const std::string& name, int flags, const struct stat& expected, int& fd) {
  fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return errno;
  if (opened.st_dev != expected.st_dev || opened.st_ino != expected.st_ino ||
      (opened.st_mode & S_IFMT) != (expected.st_mode & S_IFMT)) {
    return EAGAIN;
  }
  return 0;
}

#if !defined(__APPLE__)
// Every extended attribute that `list` and `get` read, written with `set`.
// A file system that has none to list has none to keep.
template <typename List, typename Get, typename Set>
Errno copyAttributes(List list, Get get, Set set) {
  ssize_t size = list(nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? 0 : errno;
  std::vector<char> names(static_cast<std::size_t>(size));
  if (size > 0) {
    size = list(names.data(), names.size());
    if (size < 0) return errno;
  }
  for (std::size_t at = 0; at < static_cast<std::size_t>(size); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    ssize_t length = get(name, nullptr, 0);
    if (length < 0) return errno;
    std::vector<char> value(static_cast<std::size_t>(length));
    if (length > 0) {
      length = get(name, value.data(), value.size());
      if (length < 0) return errno;
    }
    if (set(name, value.data(), static_cast<std::size_t>(length)) != 0) return errno;
  }
  return 0;
}

Errno copyBytes(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    if (!platform::writeAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return errno;
  }
}

// What a folder or a file keeps besides its entries or bytes: its extended
// attributes, its mode (checked: a bit the system drops silently is lost
// too) and, last, its times as they were before the copy read it.
Errno keepMetadata(int from, int to, const struct stat& info) {
  if (const Errno error = copyAttributes([from](char* list, std::size_t size) { return ::flistxattr(from, list, size); },
                                         [from](const char* name, void* value, std::size_t size) {
                                           return ::fgetxattr(from, name, value, size);
                                         },
                                         [to](const char* name, const void* value, std::size_t size) {
                                           return ::fsetxattr(to, name, value, size, 0);
                                         })) {
    return error;
  }
  if (::fchmod(to, info.st_mode & 07777) != 0) return errno;
  struct stat made {};
  if (::fstat(to, &made) != 0) return errno;
  if ((made.st_mode & 07777) != (info.st_mode & 07777)) return EPERM;
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::futimens(to, times) != 0) return errno;
  return 0;
}
#endif

using SharedFd = std::shared_ptr<const platform::UniqueFd>;

// One copy of a tree: where the files with several names went first. Every
// entry is made through the descriptor of the folder it goes into, never by
// a path, so that whatever is renamed or swapped for a link meanwhile, the
// copy is written into the folders it made and nowhere else.
class TreeCopy {
 public:
  TreeCopy(fs::path fromFolder, fs::path intoFolder)
      : fromFolder_(std::move(fromFolder)), intoFolder_(std::move(intoFolder)) {}

  // Copies `name` of `from` as `newName` of `to`; `fromPath` and `toPath`
  // name the two relative to the folders of the tree's top.
  Errno copy(int from, const std::string& name, const SharedFd& to, const std::string& newName,
             const fs::path& fromPath, const fs::path& toPath) {
    struct stat info {};
    if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    const auto file = std::make_pair(info.st_dev, info.st_ino);
    const bool severalNames = !S_ISDIR(info.st_mode) && info.st_nlink > 1;
    if (severalNames) {
      const auto first = copiedFirst_.find(file);
      if (first != copiedFirst_.end()) {
        const auto& [folder, firstName] = first->second;
        if (::linkat(folder->get(), firstName.c_str(), to->get(), newName.c_str(), 0) != 0) return errno;
        return 0;
      }
    }
    Errno error = ENOTSUP;  // a FIFO, a device, a socket: nothing an app is made of
    if (S_ISDIR(info.st_mode)) {
      error = copyFolder(from, name, to->get(), newName, fromPath, toPath, info);
    } else if (S_ISREG(info.st_mode)) {
      error = copyFile(from, name, to->get(), newName, toPath, info);
    } else if (S_ISLNK(info.st_mode)) {
      error = copyLink(from, name, to->get(), newName, fromPath, toPath, info);
    }
    if (error == 0 && severalNames) copiedFirst_.emplace(file, std::make_pair(to, newName));
    return error;
  }

  // Whether the top of the copy was made (and so must go when it fails).
  bool madeTop() const { return madeTop_; }

 private:
  void made(const fs::path& toPath) {
    if (!toPath.has_parent_path()) madeTop_ = true;
  }

  Errno copyFolder(int from, const std::string& name, int to, const std::string& newName, const fs::path& fromPath,
                   const fs::path& toPath, const struct stat& info) {
    if (::mkdirat(to, newName.c_str(), 0700) != 0) return errno;
    made(toPath);
    int sourceFd = -1;
    const Errno opened = openSame(from, name, O_RDONLY | O_DIRECTORY, info, sourceFd);
    const platform::UniqueFd source(sourceFd);
    if (opened != 0) return opened;
    // A folder the user could not empty: the original could not go after
    // its copy, which would then be there twice.
    if (::faccessat(source.get(), ".", W_OK | X_OK, 0) != 0) return errno;
    const auto target =
        std::make_shared<const platform::UniqueFd>(::openat(to, newName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target->valid()) return errno;
    std::vector<std::string> names;
    if (const Errno error = namesIn(source.get(), names)) return error;
    for (const std::string& child : names) {
      if (const Errno error = copy(source.get(), child, target, child, fromPath / child, toPath / child)) {
        return error;
      }
    }
#if defined(__APPLE__)
    if (::fcopyfile(source.get(), target->get(), nullptr, COPYFILE_METADATA) != 0) return errno != 0 ? errno : EIO;
    return 0;
#else
    return keepMetadata(source.get(), target->get(), info);
#endif
  }

  Errno copyFile(int from, const std::string& name, int to, const std::string& newName, const fs::path& toPath,
                 const struct stat& info) {
    int sourceFd = -1;
    // Never blocks: what is opened is checked to be the file looked at.
    const Errno opened = openSame(from, name, O_RDONLY | O_NONBLOCK, info, sourceFd);
    const platform::UniqueFd source(sourceFd);
    if (opened != 0) return opened;
    const platform::UniqueFd target(::openat(to, newName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid()) return errno;
    made(toPath);
#if defined(__APPLE__)
    if (::fcopyfile(source.get(), target.get(), nullptr, COPYFILE_ALL) != 0) return errno != 0 ? errno : EIO;
    return 0;
#else
    if (const Errno error = copyBytes(source.get(), target.get())) return error;
    return keepMetadata(source.get(), target.get(), info);
#endif
  }

  Errno copyLink(int from, const std::string& name, int to, const std::string& newName, const fs::path& fromPath,
                 const fs::path& toPath, const struct stat& info) {
    std::vector<char> target(static_cast<std::size_t>(info.st_size) + 2);
    const ssize_t length = ::readlinkat(from, name.c_str(), target.data(), target.size());
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) >= target.size() - 1) return EAGAIN;  // changed since it was looked at
    target[static_cast<std::size_t>(length)] = '\0';
    if (::symlinkat(target.data(), to, newName.c_str()) != 0) return errno;
    made(toPath);
    // A link's own metadata can only be reached by its path.
    const std::string source = (fromFolder_ / fromPath).string();
    const std::string copy = (intoFolder_ / toPath).string();
#if defined(__APPLE__)
    (void)info;
    if (::copyfile(source.c_str(), copy.c_str(), nullptr, COPYFILE_METADATA | COPYFILE_NOFOLLOW) != 0) {
      return errno != 0 ? errno : EIO;
    }
    return 0;
#else
    if (const Errno error = copyAttributes(
            [&](char* list, std::size_t size) { return ::llistxattr(source.c_str(), list, size); },
            [&](const char* attribute, void* value, std::size_t size) {
              return ::lgetxattr(source.c_str(), attribute, value, size);
            },
            [&](const char* attribute, const void* value, std::size_t size) {
              return ::lsetxattr(copy.c_str(), attribute, value, size, 0);
            })) {
      return error;
    }
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(to, newName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return 0;
#endif
  }

  fs::path fromFolder_;
  fs::path intoFolder_;
  // A file with several names: the folder its first name was copied into, and that name.
  std::map<std::pair<dev_t, ino_t>, std::pair<SharedFd, std::string>> copiedFirst_;
  bool madeTop_ = false;
};

Errno removeAt(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(info.st_mode)) {
    int openedFd = -1;
    const Errno opened = openSame(folder, name, O_RDONLY | O_DIRECTORY, info, openedFd);
    const platform::UniqueFd inside(openedFd);
    if (opened != 0) return opened;
    // A folder that is not writable cannot be emptied; the copy made its
    // folders with the modes they had. Not possible: the removal says why.
    if ((info.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(inside.get(), (info.st_mode & 07777) | S_IRWXU);
    std::vector<std::string> names;
    if (const Errno error = namesIn(inside.get(), names)) return error;
    for (const std::string& child : names) {
      if (const Errno error = removeAt(inside.get(), child)) return error;
    }
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
  }
  return ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  const platform::UniqueFd first(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const platform::UniqueFd second(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!first.valid() || !second.valid()) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (;;) {
    const ssize_t got = ::read(first.get(), x.data(), x.size());
    if (got < 0) return false;
    ssize_t have = 0;
    while (have < got) {
      const ssize_t more = ::read(second.get(), y.data() + have, static_cast<std::size_t>(got - have));
      if (more <= 0) return false;
      have += more;
    }
    if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(got)) != 0) return false;
    if (got == 0) {
      char extra = 0;
      return ::read(second.get(), &extra, 1) == 0;
    }
  }
}

std::vector<std::string> sortedNames(const fs::path& folder, bool& readable) {
  std::vector<std::string> names;
  const platform::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  readable = opened.valid() && namesIn(opened.get(), names) == 0;
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

platform::Result<void> moveTreeAcrossVolumes(const fs::path& item, const fs::path& into, const std::string& newName) {
  const fs::path fromFolder = item.parent_path();
  const std::string name = item.filename().string();
  const platform::UniqueFd from(::open(fromFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from.valid()) return platform::errorFromErrno(errno);
  const auto to = std::make_shared<const platform::UniqueFd>(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to->valid()) return platform::errorFromErrno(errno);
  TreeCopy copy(fromFolder, into);
  const Errno error = copy.copy(from.get(), name, to, newName, name, newName);
  // EEXIST says one thing only: `newName` is taken in `into`. Once the top
  // was made, or from the original's removal (rmdir of a folder not empty may
  // say EEXIST), it is an error within the tree.
  const auto failed = [](Errno cause, bool withinTree) {
    return platform::errorFromErrno(cause == EEXIST && withinTree ? EIO : cause);
  };
  if (error != 0) {
    // Never half a copy: what was made goes, and the original stays as it was.
    if (copy.madeTop()) removeAt(to->get(), newName);
    return failed(error, copy.madeTop());
  }
  if (const Errno removed = removeAt(from.get(), name)) return failed(removed, true);
  return {};
}

bool sameTree(const fs::path& a, const fs::path& b) {
  struct stat first {}, second {};
  if (::lstat(a.c_str(), &first) != 0 || ::lstat(b.c_str(), &second) != 0) return false;
  if ((first.st_mode & S_IFMT) != (second.st_mode & S_IFMT)) return false;
  if (S_ISLNK(first.st_mode)) {
    std::error_code error, otherError;
    const fs::path target = fs::read_symlink(a, error);
    const fs::path otherTarget = fs::read_symlink(b, otherError);
    return !error && !otherError && target == otherTarget;
  }
  if (S_ISREG(first.st_mode)) return first.st_size == second.st_size && sameBytes(a, b);
  if (!S_ISDIR(first.st_mode)) return false;
  bool readable = false, otherReadable = false;
  const std::vector<std::string> names = sortedNames(a, readable);
  if (!readable || sortedNames(b, otherReadable) != names || !otherReadable) return false;
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return sameTree(a / name, b / name); });
}

}  // namespace morvane
