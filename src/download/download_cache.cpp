#include "download/download_cache.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morvane {
namespace {

constexpr const char* kDownloadFile = "download.zip";
constexpr const char* kDownloadRecord = "download.record";
constexpr const char* kDownloadBlockmap = "download.blockmap";
constexpr const char* kInstalledFile = "installed.zip";
constexpr const char* kInstalledBlockmap = "installed.blockmap";
constexpr const char* kInstalledRecord = "installed.record";
constexpr std::string_view kRecordHead = "morvane-installer-cache 1";

struct Record {
  CachedRelease release;
  std::string validator;
  bool whole = false;
};

bool fitsOneLine(const std::string& value) {
  for (const char c : value) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

std::optional<std::string> recordText(const Record& record) {
  if (!fitsOneLine(record.release.url) || !fitsOneLine(record.release.sha512Base64) ||
      !fitsOneLine(record.validator) || record.release.url.empty() || record.release.sha512Base64.empty()) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << kRecordHead << "\nurl " << record.release.url << "\nsha512 " << record.release.sha512Base64 << "\nsize "
       << record.release.sizeBytes << "\nvalidator " << record.validator << "\nwhole " << (record.whole ? 1 : 0)
       << "\n";
  return text.str();
}

// A record as recordText writes it, every line in its place; none otherwise.
std::optional<Record> readRecord(const std::filesystem::path& path) {
  constexpr std::size_t kLongestRecord = 16384;
  const auto bytes = platform::readFileStart(path, kLongestRecord + 1);
  if (!bytes.ok() || bytes.value().size() > kLongestRecord) return std::nullopt;
  const std::string& text = bytes.value();
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (lines.size() != 6 || lines[0] != kRecordHead) return std::nullopt;
  auto value = [&lines](std::size_t index, std::string_view key) -> std::optional<std::string_view> {
    const std::string_view line = lines[index];
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line[key.size()] != ' ') return std::nullopt;
    return line.substr(key.size() + 1);
  };
  const auto url = value(1, "url");
  const auto digest = value(2, "sha512");
  const auto size = value(3, "size");
  const auto validator = value(4, "validator");
  const auto whole = value(5, "whole");
  if (!url || !digest || !size || !validator || !whole || url->empty() || digest->empty()) return std::nullopt;
  Record record;
  const auto parsed = std::from_chars(size->data(), size->data() + size->size(), record.release.sizeBytes);
  if (parsed.ec != std::errc() || parsed.ptr != size->data() + size->size() || record.release.sizeBytes <= 0) {
    return std::nullopt;
  }
  if (*whole != "0" && *whole != "1") return std::nullopt;
  record.release.url = *url;
  record.release.sha512Base64 = *digest;
  record.validator = *validator;
  record.whole = *whole == "1";
  return record;
}

// The size of a regular file standing at `path` itself (no link); none otherwise.
std::optional<std::int64_t> regularFileSize(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(status.st_size);
}

// Gives `file` a second name, `name`, in the same folder, in place of
// whatever had that name: linked under a fresh name, renamed over it.
platform::Result<void> linkAs(const std::filesystem::path& file, const std::filesystem::path& name) {
  struct stat from {};
  struct stat to {};
  if (::lstat(file.c_str(), &from) != 0) return platform::errorFromErrno(errno);
  if (::lstat(name.c_str(), &to) == 0 && from.st_dev == to.st_dev && from.st_ino == to.st_ino) return {};
  const auto temporary = name.parent_path() / ("." + name.filename().string() + "." + platform::randomUUIDString());
  if (::link(file.c_str(), temporary.c_str()) != 0) return platform::errorFromErrno(errno);
  if (::rename(temporary.c_str(), name.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return platform::errorFromErrno(error);
  }
  return {};
}

void syncFile(const std::filesystem::path& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.valid()) ::fsync(fd.get());
}

void syncFolder(const std::filesystem::path& folder) {
  const platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

std::shared_ptr<DownloadCache> DownloadCache::open(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return nullptr;
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    if (errno != ENOENT || !platform::createPrivateDirectory(folder)) return nullptr;
    if (::lstat(folder.c_str(), &status) != 0) return nullptr;
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return nullptr;
  if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return nullptr;
  std::shared_ptr<DownloadCache> cache(new DownloadCache(folder));
  cache->sweep();
  return cache;
}

void DownloadCache::sweep() {
  const auto names = platform::contentsOfDirectory(folder_);
  if (!names) return;
  for (const std::string& name : names.value()) {
    if (name == kDownloadFile || name == kDownloadRecord || name == kInstalledFile || name == kInstalledRecord ||
        name == kDownloadBlockmap || name == kInstalledBlockmap) {
      continue;
    }
    const auto path = folder_ / name;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // Each entry stands with its record, or both go.
  static_cast<void>(download());
  static_cast<void>(installed());
}

std::optional<CachedDownload> DownloadCache::download() {
  const auto file = folder_ / kDownloadFile;
  const auto record = readRecord(folder_ / kDownloadRecord);
  const auto length = regularFileSize(file);
  const bool fits = record && length &&
                    (record->whole ? *length == record->release.sizeBytes
                                   : *length <= record->release.sizeBytes && !record->validator.empty());
  if (!fits) {
    removeDownload();
    return std::nullopt;
  }
  return CachedDownload{record->release, record->validator, record->whole, file, *length};
}

platform::Result<void> DownloadCache::keepDownload(const std::filesystem::path& file, const CachedRelease& release,
                                                   const std::string& validator, bool whole) {
  const auto text = recordText({release, validator, whole});
  if (!text) return platform::errorFromErrno(EINVAL);
  // The record goes first: no moment has an old record naming the new file.
  ::unlink((folder_ / kDownloadRecord).c_str());
  // The user's alone, whatever made it.
  if (::chmod(file.c_str(), 0600) != 0) return platform::errorFromErrno(errno);
  if (const auto linked = linkAs(file, folder_ / kDownloadFile); !linked) return linked;
  if (whole) syncFile(file);
  return platform::writeAtomically(folder_ / kDownloadRecord, *text);
}

platform::Result<std::filesystem::path> DownloadCache::linkForDownload() const {
  const auto name = folder_ / ("going-on." + platform::randomUUIDString());
  if (::link((folder_ / kDownloadFile).c_str(), name.c_str()) != 0) return platform::errorFromErrno(errno);
  return name;
}

void DownloadCache::removeDownloadFile() {
  ::unlink((folder_ / kDownloadRecord).c_str());
  ::unlink((folder_ / kDownloadFile).c_str());
}

void DownloadCache::removeDownload() {
  removeDownloadFile();
  ::unlink((folder_ / kDownloadBlockmap).c_str());
}

platform::Result<void> DownloadCache::keepDownloadBlockmap(std::string_view bytes) {
  return platform::writeAtomically(folder_ / kDownloadBlockmap, bytes);
}

std::optional<std::filesystem::path> DownloadCache::downloadBlockmap() const {
  const auto path = folder_ / kDownloadBlockmap;
  if (!regularFileSize(path)) return std::nullopt;
  return path;
}

std::optional<CachedInstalled> DownloadCache::installed() {
  const auto file = folder_ / kInstalledFile;
  const auto record = readRecord(folder_ / kInstalledRecord);
  const auto length = regularFileSize(file);
  if (!record || !record->whole || !length || *length != record->release.sizeBytes) {
    ::unlink((folder_ / kInstalledRecord).c_str());
    ::unlink(file.c_str());
    ::unlink((folder_ / kInstalledBlockmap).c_str());
    return std::nullopt;
  }
  const auto blockmap = folder_ / kInstalledBlockmap;
  return CachedInstalled{record->release, file,
                         regularFileSize(blockmap) ? std::optional(blockmap) : std::nullopt};
}

platform::Result<void> DownloadCache::downloadInstalled() {
  const auto kept = download();
  if (!kept || !kept->whole) return platform::errorFromErrno(ENOENT);
  const auto text = recordText({kept->release, {}, true});
  if (!text) return platform::errorFromErrno(EINVAL);
  // The old record goes first, then the files take their new names, then the
  // new record is written: a cut anywhere leaves a file without its record
  // (removed at the next opening), never a record naming the wrong file.
  ::unlink((folder_ / kInstalledRecord).c_str());
  ::unlink((folder_ / kDownloadRecord).c_str());
  if (::rename((folder_ / kDownloadFile).c_str(), (folder_ / kInstalledFile).c_str()) != 0) {
    return platform::errorFromErrno(errno);
  }
  if (::rename((folder_ / kDownloadBlockmap).c_str(), (folder_ / kInstalledBlockmap).c_str()) != 0) {
    ::unlink((folder_ / kInstalledBlockmap).c_str());  // the older archive's goes with it
  }
  syncFolder(folder_);
  return platform::writeAtomically(folder_ / kInstalledRecord, *text);
}

}  // namespace morvane
