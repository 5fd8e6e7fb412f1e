#pragma once
// The user's cache of downloads: one folder of the user's alone (0700) that
// keeps, across launches, at most two archives: the download in progress or
// done (a part, or the whole file) and the archive of the release installed
// last. Each has a record beside it that says what it is; a record that does
// not read, or whose file does not fit it, counts as nothing kept and is
// removed with its file. Records are written whole (a temporary file, flushed,
// renamed over the old one), after the file they name is in place.
//
// Never used by root: the installer names no cache when it runs as root
// (ControllerServices::system), and root's install script reads only its own
// checked copy of the archive, never this folder.
//
// The folder's entries:
//   download.zip, download.record     the download of one release
//   download.blockmap                 that release's blockmap, when it has one
//   installed.zip, installed.record   the archive of the release installed last
//   installed.blockmap                its blockmap, when it had one
// Anything else in it is removed when it is opened (files a download that
// ended with its process left there, temporaries of a write that was cut).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/result.h"

namespace morvane {

// What a cached archive is of: the release's URL, and its digest and size as
// the manifest announced them.
struct CachedRelease {
  std::string url;
  std::string sha512Base64;
  std::int64_t sizeBytes = 0;

  bool operator==(const CachedRelease&) const = default;
};

struct CachedDownload {
  CachedRelease release;
  // Sent as If-Range when the part goes on (an ETag, or a Last-Modified
  // date); empty for a whole file.
  std::string validator;
  bool whole = false;
  std::filesystem::path file;
  std::int64_t length = 0;  // bytes in the file now
};

struct CachedInstalled {
  CachedRelease release;
  std::filesystem::path file;
  std::optional<std::filesystem::path> blockmap;  // the blockmap file as fetched, when kept
};

class DownloadCache {
 public:
  // The folder `folder`, made (0700, with the folders above it) when missing,
  // set to 0700 when it is this process's with another mode. None when it
  // cannot be used: the path is relative, a link or not a folder, another
  // account owns it, or it cannot be made.
  static std::shared_ptr<DownloadCache> open(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }

  // The download kept, when its record reads and its file fits it (a part no
  // longer than the release; a whole file of exactly its size). A record
  // that does not fit is removed with its file.
  std::optional<CachedDownload> download();
  // Keeps `file`, a file in the folder that a download writes, as the
  // download of `release`: linked under the cache's name (the writer's name
  // stays its own), then recorded. Replaces whatever download was kept.
  platform::Result<void> keepDownload(const std::filesystem::path& file, const CachedRelease& release,
                                      const std::string& validator, bool whole);
  // A second name of the kept download's file, for a download to go on from
  // and remove when it ends; the cache keeps its own.
  platform::Result<std::filesystem::path> linkForDownload() const;
  // Removes the download kept, its blockmap too.
  void removeDownload();
  // Removes the download kept (its record and file) but keeps its blockmap:
  // for a download of the same release that goes on without a part to
  // resume from, whose blockmap is still its own.
  void removeDownloadFile();
  // The blockmap of the release being downloaded, as fetched: kept beside
  // the download (whole, or not at all) and installed with it.
  platform::Result<void> keepDownloadBlockmap(std::string_view bytes);
  std::optional<std::filesystem::path> downloadBlockmap() const;

  // The archive of the release installed last, when its record reads and
  // its file is of the recorded size.
  std::optional<CachedInstalled> installed();
  // After an install that ended well: the whole download kept becomes the
  // last installed archive, with its blockmap, and the one before goes.
  platform::Result<void> downloadInstalled();

 private:
  explicit DownloadCache(std::filesystem::path folder) : folder_(std::move(folder)) {}
  void sweep();

  std::filesystem::path folder_;
};

}  // namespace morvane
