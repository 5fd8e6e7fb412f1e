#pragma once
// The release archive's download. It owns its session and task and is the
// session's delegate: on the session's worker it keeps the finished file in a
// folder of its own ("morvane-installer-" + a UUID, the owner's alone) and
// posts progress and the result to the main queue, where its handlers run.
// Closures that it posts hold it weakly: once it is gone they do nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/blockmap.h"
#include "download/download_cache.h"
#include "platform/hashing_writer.h"
#include "platform/unique_fd.h"
#include "platform/main_queue.h"
#include "platform/result.h"
#include "platform/url_session.h"

namespace morvane {

enum class DownloadFailureKind {
  transfer,     // the transfer failed: `error` says how
  fileNotKept,  // the file arrived but could not be kept, or never arrived
  // The body was, or was announced as, longer than the release's size; the
  // transfer stopped there and nothing of it is kept.
  largerThanAnnounced,
};

// The part of the archive that a download cut off by the network left, in a
// folder of its own ("morvane-installer-" + a UUID, the owner's alone), for
// the next download of the same URL to go on from. The file and its folder
// are removed when the last holder lets go, unless a download took it over.
class PartialDownload {
 public:
  explicit PartialDownload(platform::DownloadResumeData data) : data_(std::move(data)) {}
  ~PartialDownload();
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  // None once taken.
  const std::optional<platform::DownloadResumeData>& data() const { return data_; }
  // The file is the new download's from now on; nothing is removed here.
  platform::DownloadResumeData take();

 private:
  std::optional<platform::DownloadResumeData> data_;
};

struct DownloadFailure {
  DownloadFailureKind kind;
  platform::Error error;
  // What a transfer failure left to go on from; null when nothing.
  std::shared_ptr<PartialDownload> partial = nullptr;
};

struct DownloadedArchive {
  std::filesystem::path file;
  std::string sha512Base64;  // of the file's bytes, taken as they were written
  std::int64_t sizeBytes = 0;  // how many bytes that digest covers
};

using DownloadResult = platform::Result<DownloadedArchive, DownloadFailure>;

class ArchiveDownload final : public platform::DownloadDelegate,
                              public std::enable_shared_from_this<ArchiveDownload> {
 public:
  // Main thread. Bytes written and expected; expected is always above zero
  // (a download of unknown length reports no progress).
  using ProgressHandler = std::function<void(std::int64_t written, std::int64_t expected)>;
  // Main thread, once: the kept archive or why there is none.
  using CompletionHandler = std::function<void(DownloadResult)>;

  struct Services {
    std::shared_ptr<platform::MainQueue> mainQueue;
    platform::DownloadSessionFactory makeSession;
    std::filesystem::path temporaryDirectory;
    // The user's cache of downloads; null: nothing is kept beyond the program.
    std::shared_ptr<DownloadCache> cache = nullptr;
  };

  // Starts downloading `url` at once. With an announced size, a file longer
  // than it stops as soon as that shows (largerThanAnnounced). A part left
  // by an earlier download of the same URL is taken over and gone on from
  // (the session checks it and asks the server whether it still serves the
  // same file); one of another URL is removed.
  //
  // With a cache, and a release whose size and digest are announced, the
  // download is written in the cache and kept there across launches: a part
  // of the same URL and digest goes on from its bytes (as above), a whole
  // file is hashed anew and handed over at once when its digest is the
  // announced one. A kept file that does not check (a whole one of another
  // digest, a part that ends in another) is removed and the archive is
  // downloaded once more from its first byte, without a failure shown.
  // A download of another release replaces what was kept.
  //
  // Such a download first fetches the release's blockmap (`url` +
  // ".blockmap", at most `announcedBlockmapSize` bytes, or
  // defaultBlockmapLimit without one), kept beside the archive. When the
  // cache also holds the archive installed last with its blockmap, the blocks
  // both have are copied from that archive and only the others are fetched
  // (Range requests of the merged runs, one after the other), the whole
  // archive written in order through a hashing writer. Should anything of
  // that fail (no blockmap, one that does not read or add up, a server that
  // ignores ranges, a transfer error, another digest than the announced
  // one), the archive is downloaded whole, once, as without a cache. The
  // progress counts the archive's bytes as they are written, copied or
  // fetched alike.
  static std::shared_ptr<ArchiveDownload> start(const std::string& url, std::optional<std::int64_t> announcedSize,
                                                std::optional<std::string> announcedDigest,
                                                std::optional<std::int64_t> announcedBlockmapSize,
                                                Services services, ProgressHandler onProgress,
                                                CompletionHandler onCompletion,
                                                std::shared_ptr<PartialDownload> goOnFrom = nullptr);

  // Ends the transfer; its completion reports a cancelled transfer error.
  void cancel();
  // A download dropped while it runs takes the part it went on from with it:
  // the session removes the file, this its folder.
  ~ArchiveDownload() override;

  // Session callbacks, on the session's worker.
  void didWriteData(platform::DownloadTask& task, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override;
  void didFinishDownloadingTo(platform::DownloadTask& task, const std::filesystem::path& location,
                              const std::string& sha512Base64) override;
  void didBeginFile(platform::DownloadTask& task, const std::filesystem::path& file,
                    const std::string& validator) override;
  void didKeepPartialDownload(platform::DownloadTask& task, const platform::DownloadResumeData& data) override;
  bool didReceiveRangeData(platform::DownloadTask& task, const char* data, std::size_t length) override;
  void didComplete(platform::DownloadTask& task, const platform::Result<void>& transfer) override;

 private:
  ArchiveDownload(Services services, ProgressHandler onProgress, CompletionHandler onCompletion);

  // What the current task fetches: the archive (whole, or going on from a
  // part), the release's blockmap, or the ranges of a differential download.
  enum class Step { whole, blockmap, ranges };

  platform::SessionConfiguration configuration() const;
  // Main thread: the step's task in a session of its own.
  void startTask(Step step, const std::function<std::shared_ptr<platform::DownloadTask>()>& make);
  // Main thread: goes on from the part kept in the cache, or whole.
  void goOn();
  // Main thread: the blockmap first; then (afterBlockmap) the part kept, a
  // differential download, or the whole archive.
  void startBlockmap();
  void afterBlockmap();
  // Main thread: opens the old archive and the new file, asks for the ranges.
  bool startDifferential(const std::vector<BlockPiece>& plan, const CachedInstalled& previous);
  // Worker: the blockmap fetched, read and checked against the release's size.
  void readBlockmap(const std::filesystem::path& file);
  // Worker: copies the plan's pieces from the old archive up to the next
  // piece to fetch (or the end); false when the old archive cannot be read.
  bool copyOldPieces();
  void reportWritten(bool last);
  void finishDifferential(const platform::Result<void>& transfer);
  // Worker: the differential download's file and handles go.
  void dropDifferential();
  // Main thread: a new session and task for the whole archive from its first byte.
  void startWhole();
  // Main thread: hashes the kept whole file on a thread of its own.
  void checkKept(const CachedDownload& kept);

  template <typename Work>
  void postToMain(Work work) {
    services_.mainQueue->post([weak = weak_from_this(), work = std::move(work)]() mutable {
      if (auto self = weak.lock()) work(*self);
    });
  }

  Services services_;
  ProgressHandler onProgress_;
  CompletionHandler onCompletion_;
  std::shared_ptr<platform::DownloadSession> session_;
  std::shared_ptr<platform::DownloadTask> task_;
  // Written and read on the session's worker only: didFinishDownloadingTo
  // returns before didComplete is called.
  platform::Result<DownloadedArchive> kept_ = platform::urlError(platform::UrlErrorCode::cannotWriteToFile);
  std::optional<platform::DownloadResumeData> partial_;
  // The folder of the part this download went on from; removed once empty.
  std::filesystem::path goneOnFromFolder_;
  std::string url_;
  std::optional<std::int64_t> announcedSize_;
  // What the cache keeps this download as; none: the cache is not used.
  std::optional<CachedRelease> cached_;
  // The task goes on from a part the cache kept; a file of another digest
  // then starts the download over once (startOver_, worker only).
  bool fromCache_ = false;
  bool startOver_ = false;
  std::thread checking_;
  // Set on the main thread before each task starts; read on the worker.
  Step step_ = Step::whole;
  std::uint64_t blockmapLimit_ = defaultBlockmapLimit;
  // The release's blockmap as fetched and as read (worker, then main).
  std::string blockmapBytes_;
  std::optional<Blockmap> blockmap_;
  // The differential download (worker, once its task runs).
  std::vector<BlockPiece> plan_;
  std::size_t pieceIndex_ = 0;
  std::uint64_t doneInPiece_ = 0;
  std::int64_t written_ = 0;
  std::int64_t reportedWritten_ = 0;
  platform::UniqueFd previousArchive_;
  platform::UniqueFd output_;
  std::filesystem::path outputPath_;
  std::unique_ptr<platform::HashingFileWriter> writer_;
};

}  // namespace morvane
