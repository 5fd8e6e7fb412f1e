// The archive's download from the blocks of the archive installed last: the
// release's blockmap, the plan, the old blocks copied and the others fetched
// by range, all written in order through one hashing writer.

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download/archive_download.h"
#include "platform/files.h"
#include "platform/uuid.h"

namespace morvane {
namespace {

// The blockmap files kept in the cache are read up to this many bytes.
constexpr std::uint64_t kLongestKeptBlockmap = 64 * 1024 * 1024;
// Progress while copying and fetching: at most one report per this many bytes.
constexpr std::int64_t kReportEvery = 512 * 1024;

// At most `limit` bytes of a regular file (no link); none when it is longer
// or cannot be read.
std::optional<std::string> readBounded(const std::filesystem::path& path, std::uint64_t limit) {
  auto bytes = platform::readFileStart(path, static_cast<std::size_t>(limit) + 1);
  if (!bytes.ok() || bytes.value().size() > limit) return std::nullopt;
  return std::move(bytes.value());
}

std::optional<Blockmap> parsed(const std::string& bytes, std::uint64_t limit, std::uint64_t size) {
  auto result = parseBlockmap(std::as_bytes(std::span(bytes.data(), bytes.size())), limit, size);
  if (!result) return std::nullopt;
  return std::move(result.value());
}

}  // namespace

void ArchiveDownload::startBlockmap() {
  blockmapBytes_.clear();
  blockmap_.reset();
  startTask(Step::blockmap, [this] {
    return session_->downloadTaskWithURL(url_ + ".blockmap", static_cast<std::int64_t>(blockmapLimit_));
  });
}

void ArchiveDownload::readBlockmap(const std::filesystem::path& file) {
  // Whatever the status: an error page does not read as a blockmap.
  auto bytes = readBounded(file, blockmapLimit_);
  if (!bytes) return;
  blockmap_ = parsed(*bytes, blockmapLimit_, static_cast<std::uint64_t>(cached_->sizeBytes));
  if (blockmap_) blockmapBytes_ = std::move(*bytes);
}

void ArchiveDownload::afterBlockmap() {
  DownloadCache& cache = *services_.cache;
  const auto kept = cache.download();  // a part of this release, or nothing
  if (blockmap_) static_cast<void>(cache.keepDownloadBlockmap(blockmapBytes_));
  if (kept && kept->release == *cached_ && !kept->whole) {
    goOn();
    return;
  }
  const auto previous = cache.installed();
  if (blockmap_ && previous && previous->blockmap) {
    const auto previousBytes = readBounded(*previous->blockmap, kLongestKeptBlockmap);
    const auto previousMap =
        previousBytes ? parsed(*previousBytes, kLongestKeptBlockmap,
                               static_cast<std::uint64_t>(previous->release.sizeBytes))
                      : std::nullopt;
    if (previousMap) {
      const auto plan =
          planDifferential(*previousMap, static_cast<std::uint64_t>(previous->release.sizeBytes), *blockmap_);
      if (startDifferential(plan, *previous)) return;
    }
  }
  startWhole();
}

bool ArchiveDownload::startDifferential(const std::vector<BlockPiece>& plan, const CachedInstalled& previous) {
  previousArchive_.reset(::open(previous.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (!previousArchive_.valid() || ::fstat(previousArchive_.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size != previous.release.sizeBytes) {
    previousArchive_.reset();
    return false;
  }
  outputPath_ = services_.cache->folder() / ("morvane-download-" + platform::randomUUIDString());
  output_.reset(::open(outputPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!output_.valid()) {
    previousArchive_.reset();
    outputPath_.clear();
    return false;
  }
  writer_ = std::make_unique<platform::HashingFileWriter>(output_.get());
  plan_ = plan;
  pieceIndex_ = 0;
  doneInPiece_ = 0;
  written_ = 0;
  reportedWritten_ = 0;
  std::vector<platform::ByteRange> ranges;
  for (const BlockPiece& piece : plan_) {
    if (piece.from == BlockPiece::From::remote) {
      ranges.push_back({static_cast<std::int64_t>(piece.offset), static_cast<std::int64_t>(piece.length)});
    }
  }
  startTask(Step::ranges, [&] { return session_->rangesTaskWithURL(url_, std::move(ranges)); });
  return true;
}

bool ArchiveDownload::copyOldPieces() {
  std::vector<char> buffer;
  while (pieceIndex_ < plan_.size() && plan_[pieceIndex_].from == BlockPiece::From::oldArchive) {
    const BlockPiece& piece = plan_[pieceIndex_];
    if (buffer.empty()) buffer.resize(1024 * 1024);
    std::uint64_t done = 0;
    while (done < piece.length) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), piece.length - done));
      const ssize_t got =
          ::pread(previousArchive_.get(), buffer.data(), want, static_cast<off_t>(piece.offset + done));
      if (got <= 0 || !writer_->append(buffer.data(), static_cast<std::size_t>(got))) return false;
      done += static_cast<std::uint64_t>(got);
      written_ += got;
      reportWritten(false);
    }
    ++pieceIndex_;
  }
  return true;
}

bool ArchiveDownload::didReceiveRangeData(platform::DownloadTask&, const char* data, std::size_t length) {
  if (step_ != Step::ranges || !writer_) return false;
  while (length > 0) {
    if (doneInPiece_ == 0 && !copyOldPieces()) return false;
    if (pieceIndex_ >= plan_.size()) return false;  // more than the plan holds
    const BlockPiece& piece = plan_[pieceIndex_];
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.length - doneInPiece_));
    if (!writer_->append(data, taken)) return false;
    doneInPiece_ += taken;
    written_ += static_cast<std::int64_t>(taken);
    data += taken;
    length -= taken;
    if (doneInPiece_ == piece.length) {
      ++pieceIndex_;
      doneInPiece_ = 0;
    }
  }
  reportWritten(false);
  return true;
}

void ArchiveDownload::reportWritten(bool last) {
  if (!last && written_ - reportedWritten_ < kReportEvery) return;
  reportedWritten_ = written_;
  postToMain([written = written_, expected = cached_->sizeBytes](ArchiveDownload& self) {
    if (self.onProgress_) self.onProgress_(written, expected);
  });
}

void ArchiveDownload::finishDifferential(const platform::Result<void>& transfer) {
  bool whole = transfer && doneInPiece_ == 0 && copyOldPieces() && pieceIndex_ == plan_.size() &&
               written_ == cached_->sizeBytes;
  std::optional<std::string> digest = whole ? writer_->finishBase64() : std::nullopt;
  const bool checks = digest && *digest == cached_->sha512Base64 && ::fsync(output_.get()) == 0;
  std::optional<CachedDownload> kept;
  if (checks && services_.cache->keepDownload(outputPath_, *cached_, {}, true)) kept = services_.cache->download();
  dropDifferential();
  if (!kept || !kept->whole) {
    // Another digest: the blockmap does not describe the archive; it is not
    // kept for a later update either.
    if (whole && !checks) services_.cache->removeDownload();
    postToMain([](ArchiveDownload& self) { self.startWhole(); });
    return;
  }
  reportWritten(true);
  DownloadedArchive archive{kept->file, *digest, kept->length};
  postToMain([archive = std::move(archive)](ArchiveDownload& self) {
    if (self.onCompletion_) self.onCompletion_(archive);
  });
}

void ArchiveDownload::dropDifferential() {
  writer_.reset();
  output_.reset();
  previousArchive_.reset();
  if (!outputPath_.empty()) ::unlink(outputPath_.c_str());  // the cache keeps its own name, if any
  outputPath_.clear();
}

}  // namespace morvane
