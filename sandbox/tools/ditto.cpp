// Sandbox stand-in for /usr/bin/ditto.
//
//   ditto -x -k [--noqtn] ARCHIVE.zip DIR
//       Extracts a zip archive into DIR (created when missing), keeping modes,
//       symbolic links and times. Nothing is ever written outside DIR: an entry
//       with "..", an absolute path, or a path that reaches through a symbolic
//       link fails the whole extraction. When the archive itself carries the
//       quarantine attribute, every extracted item gets it too, as on macOS;
//       --noqtn turns that off. Mac metadata folders (__MACOSX/) are skipped.
//   ditto SRC DST
//       Copies a file or a whole tree (a bundle): modes, symbolic links as
//       links, times, extended attributes and, as root, owners. When both are
//       folders, SRC's contents go into DST, which is created when missing.
//       A name holding "\" is refused too.
// A failure prints a message and gives status 1.
// As permissive as another unpacking tool may be: when
// /etc/morvane-sandbox/ditto reads "permissive" (the sandbox starts with
// "strict"), an extraction takes each member's name as libarchive gives it
// (from the local header rather than the central directory, with "\" read
// as a folder separator) and writes each member at that path as the kernel
// resolves it: through links, along "..", absolute names.
// For tests of what happens while an unpack runs: with MORVANE_UNPACK_HOLD set
// to a path, an extraction, once done, waits until that path exists (ten
// minutes at most) before it ends, as a long unpack would.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Unpacks a zip archive through libarchive, or copies a file or tree with plain system calls, as
// the command line asks. Extraction moves the process into the destination and streams entries
// from a reader to a disk writer, so entry names resolve there from then on. Copying recurses
// through the tree and settles an item's contents before its attributes, owner and times. Failures
// are mostly reported where they occur, and callers pass on a bool or a status.
constexpr int kFailure = 1;
constexpr const char* kQuarantine = "user.com.apple.quarantine";

enum class Quarantine { propagate, skip };
enum class Strictness { strict, permissive };

constexpr const char* kStrictnessFile = "/etc/morvane-sandbox/ditto";

Strictness strictness() {
  std::ifstream file(kStrictnessFile);
  std::string mode;
  if (file) std::getline(file, mode);
  return mode == "permissive" ? Strictness::permissive : Strictness::strict;
}

void complain(const std::string& what, const std::string& why) { std::cerr << "ditto: " << what << ": " << why << "\n"; }

// A value longer than the 1024-byte buffer makes getxattr fail, which counts as no attribute. An
// empty value still gives a string, so it is carried on as a mark.
std::optional<std::string> quarantineOf(const std::string& path) {
  std::vector<char> value(1024);
  const ssize_t size = getxattr(path.c_str(), kQuarantine, value.data(), value.size());
  if (size < 0) return std::nullopt;
  return std::string(value.data(), static_cast<size_t>(size));
}

struct ReadArchive {
  archive* handle = archive_read_new();
  ~ReadArchive() { archive_read_free(handle); }
};
// Freeing a writer that is still open closes it first, so early returns from extract need no close
// call. Entries already written stay on disk.
struct DiskWriter {
  archive* handle = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(handle); }
};

// Passes the offset along with each block, so gaps in a sparse file stay in place. False covers a
// failure on either side; extract then checks the writer's error number to choose the message.
bool copyData(archive* in, archive* out) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    // libarchive's codes fall as they get worse: a warning is -20, a failed entry -25, a fatal
    // error -30. This test lets warnings pass and stops at -25 or below.
    if (r < ARCHIVE_WARN) return false;
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) return false;
  }
}

// The permissive extraction: each entry written by its path as the kernel
// resolves it, following every link on the way, creating folders as needed.
bool writePermissively(archive* in, archive_entry* entry, const std::string& name) {
  const mode_t mode = archive_entry_perm(entry);
  std::error_code ec;
  const fs::path path(name);
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      fs::create_directories(path, ec);
      return !ec || fs::is_directory(path);
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      unlink(name.c_str());
      return target != nullptr && symlink(target, name.c_str()) == 0;
    }
    default: {
      const int out = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
      if (out < 0) return false;
      bool ok = true;
      std::vector<char> buffer(1 << 16);
      for (;;) {
        const la_ssize_t got = archive_read_data(in, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0 || write(out, buffer.data(), static_cast<size_t>(got)) != got) {
          ok = false;
          break;
        }
      }
      return close(out) == 0 && ok;
    }
  }
}

int extract(const std::string& zipPath, const std::string& destination, Quarantine quarantine) {
  const Strictness mode = strictness();
  ReadArchive reader;
  archive_read_support_format_zip(reader.handle);
  if (archive_read_open_filename(reader.handle, zipPath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    complain(zipPath, archive_error_string(reader.handle));
    return kFailure;
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec || chdir(destination.c_str()) != 0) {
    complain(destination, ec ? ec.message() : std::strerror(errno));
    return kFailure;
  }
  const std::optional<std::string> mark =
      quarantine == Quarantine::propagate ? quarantineOf(fs::absolute(zipPath).string()) : std::nullopt;

  DiskWriter writer;
  int options = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_XATTR;
  if (mode == Strictness::strict) {
    options |= ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  }
  archive_write_disk_set_options(writer.handle, options);
  archive_write_disk_set_standard_lookup(writer.handle);

  std::vector<std::string> extracted;
  size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.handle, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      complain(zipPath, archive_error_string(reader.handle));
      return kFailure;
    }
    ++entries;
    const std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (name.rfind("__MACOSX/", 0) == 0) continue;
    if (mode == Strictness::strict && name.find('\\') != std::string::npos) {
      complain(zipPath, "refusing entry \"" + name + "\": a backslash in its name");
      return kFailure;
    }
    if (mode == Strictness::permissive) {
      if (!writePermissively(reader.handle, entry, name)) {
        complain(zipPath, std::string("cannot extract \"") + name + "\": " + std::strerror(errno));
        return kFailure;
      }
      extracted.push_back(name);
      continue;
    }
    if (archive_write_header(writer.handle, entry) < ARCHIVE_WARN) {
      complain(zipPath, std::string("refusing entry \"") + name + "\": " + archive_error_string(writer.handle));
      return kFailure;
    }
    if (archive_entry_size(entry) > 0 && !copyData(reader.handle, writer.handle)) {
      complain(zipPath, std::string("cannot extract \"") + name + "\": " +
                            (archive_errno(writer.handle) != 0 ? archive_error_string(writer.handle)
                                                               : archive_error_string(reader.handle)));
      return kFailure;
    }
    if (archive_write_finish_entry(writer.handle) < ARCHIVE_WARN) {
      complain(zipPath, archive_error_string(writer.handle));
      return kFailure;
    }
    extracted.push_back(name);
  }
  if (archive_write_close(writer.handle) != ARCHIVE_OK) {
    complain(destination, archive_error_string(writer.handle));
    return kFailure;
  }
  if (entries == 0) {
    // libarchive reads an empty or foreign stream as an archive without
    // entries; the real tool rejects such a file.
    complain(zipPath, "not a zip archive, or an empty one");
    return kFailure;
  }
  if (mark) {
    for (const std::string& name : extracted) {
      struct stat info {};
      if (lstat(name.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        lsetxattr(name.c_str(), kQuarantine, mark->data(), mark->size(), 0);
      }
    }
  }
  return 0;
}

bool copyAttributes(const std::string& from, const std::string& to) {
  const ssize_t size = llistxattr(from.c_str(), nullptr, 0);
  if (size <= 0) return true;
  std::vector<char> names(static_cast<size_t>(size));
  const ssize_t got = llistxattr(from.c_str(), names.data(), names.size());
  if (got < 0) return true;
  bool ok = true;
  // The list is a run of NUL-terminated names, so each step is the name's length plus one. For
  // user.a and user.b it takes 14 bytes, and at goes 0, 7, 14.
  for (size_t at = 0; at < static_cast<size_t>(got); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    const ssize_t length = lgetxattr(from.c_str(), name, nullptr, 0);
    if (length < 0) continue;
    std::vector<char> value(static_cast<size_t>(length));
    if (lgetxattr(from.c_str(), name, value.data(), value.size()) < 0) continue;
    // Other namespaces, such as trusted., can need privileges the caller lacks, so a refusal there
    // is ignored. A failed user. attribute fails the copy, but the remaining names are still
    // tried.
    if (lsetxattr(to.c_str(), name, value.data(), value.size(), 0) != 0 && std::string_view(name).starts_with("user.")) {
      complain(to, std::string("cannot set attribute ") + name + ": " + std::strerror(errno));
      ok = false;
    }
  }
  return ok;
}

// Must come last for an item, because writing a file or filling a folder updates its modification
// time. Both calls act on a link itself, not its target.
void copyOwnerAndTimes(const std::string& to, const struct stat& info) {
  if (geteuid() == 0 && lchown(to.c_str(), info.st_uid, info.st_gid) != 0) {
    // Inside a user namespace some owners cannot be mapped; the copy stands.
  }
  const timespec times[2] = {info.st_atim, info.st_mtim};
  utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The source is opened first, so an unreadable one leaves an existing destination untouched. A new
// file starts as 0600 and gets its final mode after the data, so other ordinary users cannot open
// a partial copy.
bool copyFile(const std::string& from, const std::string& to, const struct stat& info) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    complain(from, std::strerror(errno));
    return false;
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    complain(to, std::strerror(errno));
    close(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      complain(from, std::strerror(errno));
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      // write may take less than it was given: if 4096 of 65536 bytes go out, the next round sends
      // the other 61440.
      const ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        complain(to, std::strerror(errno));
        ok = false;
        break;
      }
      done += put;
    }
    if (!ok) break;
  }
  close(in);
  if (fchmod(out, info.st_mode & 07777) != 0) ok = false;
  if (close(out) != 0) ok = false;
  return ok;
}

// lstat on both sides means a link is copied as a link, and a link at the destination is not taken
// for the folder behind it. Existing folders are merged, and items the source lacks stay.
bool copyTree(const std::string& from, const std::string& to) {
  struct stat info {};
  if (lstat(from.c_str(), &info) != 0) {
    complain(from, std::strerror(errno));
    return false;
  }
  struct stat existing {};
  const bool exists = lstat(to.c_str(), &existing) == 0;
  bool ok = true;
  if (S_ISDIR(info.st_mode)) {
    if (exists && !S_ISDIR(existing.st_mode)) {
      complain(to, "exists and is not a directory");
      return false;
    }
    // Mode 0700 lets the children be written even when the source folder is read-only; the real
    // mode follows after the loop.
    if (!exists && mkdir(to.c_str(), 0700) != 0) {
      complain(to, std::strerror(errno));
      return false;
    }
    DIR* folder = opendir(from.c_str());
    if (folder == nullptr) {
      complain(from, std::strerror(errno));
      return false;
    }
    std::vector<std::string> children;
    while (const dirent* child = readdir(folder)) {
      const std::string_view name = child->d_name;
      if (name != "." && name != "..") children.emplace_back(name);
    }
    closedir(folder);
    // The call stands before && so that one failed child does not keep its siblings from being
    // copied.
    for (const std::string& name : children) ok = copyTree(from + "/" + name, to + "/" + name) && ok;
    if (chmod(to.c_str(), info.st_mode & 07777) != 0) ok = false;
  } else if (S_ISLNK(info.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    // symlink refuses an existing path, so the old entry goes first. unlink does not remove a
    // folder; symlink then reports the conflict.
    if (exists) unlink(to.c_str());
    if (ec || symlink(target.c_str(), to.c_str()) != 0) {
      complain(to, ec ? ec.message() : std::strerror(errno));
      return false;
    }
  } else if (S_ISREG(info.st_mode)) {
    if (exists && !S_ISREG(existing.st_mode)) {
      complain(to, "exists and is not a regular file");
      return false;
    }
    ok = copyFile(from, to, info);
  } else {
    complain(from, "not a file, folder or symbolic link; skipped");
    return true;
  }
  ok = copyAttributes(from, to) && ok;
  copyOwnerAndTimes(to, info);
  return ok;
}

int copy(const std::string& source, std::string destination) {
  struct stat info {};
  if (lstat(source.c_str(), &info) != 0) {
    complain(source, std::strerror(errno));
    return kFailure;
  }
  std::error_code ec;
  // A file or link aimed at an existing folder lands inside it: a.txt to /tmp/out becomes
  // /tmp/out/a.txt. A folder source keeps the destination as given.
  if (!S_ISDIR(info.st_mode) && fs::is_directory(destination, ec)) {
    destination = (fs::path(destination) / fs::path(source).filename()).string();
  }
  const fs::path parent = fs::path(destination).parent_path();
  // The result is not checked, because copyTree then fails on the missing parent and reports it.
  if (!parent.empty()) fs::create_directories(parent, ec);
  return copyTree(source, destination) ? 0 : kFailure;
}

int usage() {
  std::cerr << "Usage: ditto [--noqtn] -x -k <archive.zip> <destination>\n"
               "       ditto <source> <destination>\n"
               "(this sandbox's ditto supports only these forms)\n";
  return kFailure;
}

void holdWhileAsked() {
  const char* hold = std::getenv("MORVANE_UNPACK_HOLD");
  if (hold == nullptr || *hold == '\0') return;
  // 12000 rounds of 50 ms make 600 seconds.
  for (int waited = 0; waited < 12000 && access(hold, F_OK) != 0; ++waited) usleep(50 * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  bool extractMode = false;
  bool zipFormat = false;
  Quarantine quarantine = Quarantine::propagate;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--noqtn") {
      quarantine = Quarantine::skip;
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && operands.empty()) {
      // Flags may be joined, so -xk equals -x -k. After the first operand, a word with a single
      // dash counts as an operand too.
      for (char flag : arg.substr(1)) {
        if (flag == 'x') {
          extractMode = true;
        } else if (flag == 'k') {
          zipFormat = true;
        } else {
          std::cerr << "ditto: unsupported option -" << flag << "\n";
          return usage();
        }
      }
    } else {
      operands.emplace_back(arg);
    }
  }
  if (operands.size() != 2) return usage();
  if (extractMode && zipFormat) {
    // The status is kept across the wait, which also follows a failed extraction.
    const int status = extract(operands[0], operands[1], quarantine);
    holdWhileAsked();
    return status;
  }
  if (!extractMode && !zipFormat) return copy(operands[0], operands[1]);
  return usage();
}
