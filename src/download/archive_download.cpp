#include "download/archive_download.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "download/url_file_name.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/uuid.h"

namespace morvane {
namespace {

// The longest file name the folder's file system takes, in bytes.
std::size_t longestNameIn(const std::filesystem::path& directory) {
  // pathconf gives -1 both on an error and when there is no limit; 255 is used for either. The
  // folder must already exist.
  const long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// A body longer than the announced size ends the transfer with
// dataLengthExceedsMaximum; any other transfer error is the transfer's.
DownloadFailure transferFailure(const platform::Error& error) {
  // The domain is compared as well, since the same number can mean something else in another
  // domain.
  const bool tooLong = error.domain == platform::ErrorDomain::url &&
                       error.code == static_cast<int>(platform::UrlErrorCode::dataLengthExceedsMaximum);
  return {tooLong ? DownloadFailureKind::largerThanAnnounced : DownloadFailureKind::transfer, error};
}

// The name of a part in its folder.
constexpr const char* kPartialName = "download.part";

}  // namespace

PartialDownload::~PartialDownload() {
  if (!data_) return;
  ::unlink(data_->file.c_str());
  ::rmdir(data_->file.parent_path().c_str());
}

// Call it only while data() holds a value. Emptying data_ afterwards keeps the destructor from
// removing a file that now belongs to the new download.
platform::DownloadResumeData PartialDownload::take() {
  platform::DownloadResumeData data = std::move(*data_);
  data_.reset();
  return data;
}

std::shared_ptr<ArchiveDownload> ArchiveDownload::start(const std::string& url,
                                                        std::optional<std::int64_t> announcedSize,
                                                        std::optional<std::string> announcedDigest,
                                                        std::optional<std::int64_t> announcedBlockmapSize,
                                                        Services services, ProgressHandler onProgress,
                                                        CompletionHandler onCompletion,
                                                        std::shared_ptr<PartialDownload> goOnFrom) {
  std::shared_ptr<ArchiveDownload> download(
      new ArchiveDownload(std::move(services), std::move(onProgress), std::move(onCompletion)));
  download->url_ = url;
  download->announcedSize_ = announcedSize;
  download->blockmapLimit_ = blockmapLimit(announcedBlockmapSize);
  const auto& cache = download->services_.cache;
  if (cache && announcedSize && *announcedSize > 0 && announcedDigest && !announcedDigest->empty()) {
    goOnFrom.reset();  // the cache holds what a cut download left
    download->cached_ = CachedRelease{url, *announcedDigest, *announcedSize};
    const auto kept = cache->download();
    if (kept && kept->release == *download->cached_ && kept->whole) {
      download->checkKept(*kept);
      return download;
    }
    if (kept && kept->release == *download->cached_ && cache->downloadBlockmap()) {
      download->goOn();
      return download;
    }
    if (kept && !(kept->release == *download->cached_)) cache->removeDownload();  // replaced by this one
    download->startBlockmap();
    return download;
  }
  download->session_ = download->services_.makeSession(download->configuration(), download->weak_from_this());
  if (goOnFrom && goOnFrom->data() && goOnFrom->data()->url == url) {
    platform::DownloadResumeData data = goOnFrom->take();
    download->goneOnFromFolder_ = data.file.parent_path();
    download->task_ = download->session_->downloadTaskWithResumeData(data, announcedSize);
  } else {
    goOnFrom.reset();  // another URL's part: removed unless someone else still holds it
    download->task_ = download->session_->downloadTaskWithURL(url, announcedSize);
  }
  download->task_->resume();
  return download;
}

void ArchiveDownload::startTask(Step step, const std::function<std::shared_ptr<platform::DownloadTask>()>& make) {
  task_.reset();
  session_.reset();  // joins the worker of the step that ended
  step_ = step;
  session_ = services_.makeSession(configuration(), weak_from_this());
  task_ = make();
  task_->resume();
}

void ArchiveDownload::goOn() {
  const auto kept = services_.cache->download();
  if (kept && kept->release == *cached_ && !kept->whole) {
    if (const auto name = services_.cache->linkForDownload()) {
      fromCache_ = true;
      startTask(Step::whole, [&] {
        return session_->downloadTaskWithResumeData({url_, name.value(), kept->length, kept->validator},
                                                    announcedSize_);
      });
      return;
    }
  }
  startWhole();
}

platform::SessionConfiguration ArchiveDownload::configuration() const {
  platform::SessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = 60;
  configuration.timeoutIntervalForResource = 1800;
  // In the cache, the file can take a second name there (one folder, one volume).
  if (cached_) configuration.downloadDirectory = services_.cache->folder();
  return configuration;
}

void ArchiveDownload::startWhole() {
  fromCache_ = false;
  startOver_ = false;
  startTask(Step::whole, [this] { return session_->downloadTaskWithURL(url_, announcedSize_); });
}

void ArchiveDownload::checkKept(const CachedDownload& kept) {
  checking_ = std::thread([this, kept] {
    // Read anew: the file is the user's, and may have changed since it was kept.
    const auto digest = platform::sha512Base64(kept.file);
    if (digest && *digest == kept.release.sha512Base64) {
      postToMain([kept, digest = *digest](ArchiveDownload& self) {
        if (self.onProgress_) self.onProgress_(kept.length, kept.length);
        if (self.onCompletion_) self.onCompletion_(DownloadedArchive{kept.file, digest, kept.length});
      });
      return;
    }
    postToMain([](ArchiveDownload& self) {
      self.services_.cache->removeDownload();
      self.startBlockmap();
    });
  });
}

ArchiveDownload::ArchiveDownload(Services services, ProgressHandler onProgress, CompletionHandler onCompletion)
    : services_(std::move(services)), onProgress_(std::move(onProgress)), onCompletion_(std::move(onCompletion)) {}

ArchiveDownload::~ArchiveDownload() {
  if (checking_.joinable()) checking_.join();
  task_.reset();
  session_.reset();  // joins the worker; the task's file is gone after this
  dropDifferential();
  if (!goneOnFromFolder_.empty()) ::rmdir(goneOnFromFolder_.c_str());
}

void ArchiveDownload::cancel() {
  if (task_) task_->cancel();
}

void ArchiveDownload::didWriteData(platform::DownloadTask&, std::int64_t, std::int64_t totalBytesWritten,
                                   std::int64_t totalBytesExpectedToWrite) {
  if (step_ != Step::whole || totalBytesExpectedToWrite <= 0) return;
  postToMain([totalBytesWritten, totalBytesExpectedToWrite](ArchiveDownload& self) {
    if (self.onProgress_) self.onProgress_(totalBytesWritten, totalBytesExpectedToWrite);
  });
}

void ArchiveDownload::didBeginFile(platform::DownloadTask&, const std::filesystem::path& file,
                                   const std::string& validator) {
  if (!cached_ || step_ != Step::whole) return;
  // Without a validator a part cannot be asked for again: no part is kept.
  // The release's blockmap stays: it is kept with the whole file.
  if (validator.empty() || !services_.cache->keepDownload(file, *cached_, validator, false)) {
    services_.cache->removeDownloadFile();
  }
}

void ArchiveDownload::didFinishDownloadingTo(platform::DownloadTask& task, const std::filesystem::path& location,
                                             const std::string& sha512Base64) {
  if (step_ == Step::blockmap) {
    readBlockmap(location);
    return;
  }
  if (cached_) {
    if (sha512Base64 == cached_->sha512Base64) {
      const auto kept = services_.cache->keepDownload(location, *cached_, {}, true);
      const auto whole = kept ? services_.cache->download() : std::nullopt;
      if (whole && whole->whole) {
        kept_ = DownloadedArchive{whole->file, sha512Base64, whole->length};
        return;
      }
    }
    // Not of the announced digest: nothing of it is kept for later. A part
    // the cache kept ended in it: the archive once more, whole.
    services_.cache->removeDownload();
    if (fromCache_) {
      startOver_ = true;
      return;
    }
  }
  const auto directory = services_.temporaryDirectory / ("morvane-installer-" + platform::randomUUIDString());
  if (const auto made = platform::createPrivateDirectory(directory); !made) {
    kept_ = made.error();
    return;
  }
  // A name too long for the file system is kept shortened; should the system
  // count its bytes otherwise, under the fixed name.
  auto destination = directory / fittingFileName(downloadFileName(task.originalRequestURL()),
                                                 longestNameIn(directory));
  auto moved = platform::moveItem(location, destination);
  if (!moved && moved.error().domain == platform::ErrorDomain::posix && moved.error().code == ENAMETOOLONG) {
    destination = directory / kFallbackArchiveName;
    moved = platform::moveItem(location, destination);
  }
  if (!moved) {
    ::rmdir(directory.c_str());
    kept_ = moved.error();
    return;
  }
  // The file as its digest was taken: written whole, moved into a folder of
  // the user's alone.
  struct stat info {};
  if (::stat(destination.c_str(), &info) != 0) {
    kept_ = platform::errorFromErrno(errno);
    return;
  }
  kept_ = DownloadedArchive{destination, sha512Base64, static_cast<std::int64_t>(info.st_size)};
}

void ArchiveDownload::didKeepPartialDownload(platform::DownloadTask&, const platform::DownloadResumeData& data) {
  if (cached_) return;  // the cache holds the bytes under its own name
  const auto directory = services_.temporaryDirectory / ("morvane-installer-" + platform::randomUUIDString());
  if (const auto made = platform::createPrivateDirectory(directory); !made) return;
  const auto destination = directory / kPartialName;
  if (!platform::moveItem(data.file, destination)) {
    ::rmdir(directory.c_str());
    return;
  }
  partial_ = data;
  partial_->file = destination;
}

void ArchiveDownload::didComplete(platform::DownloadTask&, const platform::Result<void>& transfer) {
  if (step_ == Step::blockmap || step_ == Step::ranges) {
    if (!transfer && transfer.error().isCancelled()) {
      dropDifferential();
      postToMain([failure = transferFailure(transfer.error())](ArchiveDownload& self) {
        if (self.onCompletion_) self.onCompletion_(failure);
      });
      return;
    }
    if (step_ == Step::blockmap) {
      postToMain([](ArchiveDownload& self) { self.afterBlockmap(); });
    } else {
      finishDifferential(transfer);
    }
    return;
  }
  if (startOver_) {
    postToMain([](ArchiveDownload& self) { self.startWhole(); });
    return;
  }
  // The part this download went on from is its file now, moved or removed by
  // the session; its folder goes too.
  if (!goneOnFromFolder_.empty()) ::rmdir(goneOnFromFolder_.c_str());
  DownloadResult result = transfer.mapError(transferFailure).andThen([this] {
    return kept_.mapError([](const platform::Error& error) {
      return DownloadFailure{DownloadFailureKind::fileNotKept, error};
    });
  });
  if (!result && partial_) {
    DownloadFailure failure = result.error();
    failure.partial = std::make_shared<PartialDownload>(std::move(*partial_));
    result = std::move(failure);
  }
  partial_.reset();
  postToMain([result = std::move(result)](ArchiveDownload& self) mutable {
    if (self.onCompletion_) self.onCompletion_(std::move(result));
  });
}

}  // namespace morvane
