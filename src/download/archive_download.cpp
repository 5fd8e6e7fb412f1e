#include "download/archive_download.h"

#include "download/url_file_name.h"
#include "platform/files.h"
#include "platform/uuid.h"

namespace morvane {

std::shared_ptr<ArchiveDownload> ArchiveDownload::start(const std::string& url, Services services,
                                                        ProgressHandler onProgress, CompletionHandler onCompletion) {
  std::shared_ptr<ArchiveDownload> download(
      new ArchiveDownload(std::move(services), std::move(onProgress), std::move(onCompletion)));
  platform::SessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = 60;
  configuration.timeoutIntervalForResource = 1800;
  download->session_ = download->services_.makeSession(configuration, download->weak_from_this());
  download->task_ = download->session_->downloadTaskWithURL(url);
  download->task_->resume();
  return download;
}

ArchiveDownload::ArchiveDownload(Services services, ProgressHandler onProgress, CompletionHandler onCompletion)
    : services_(std::move(services)), onProgress_(std::move(onProgress)), onCompletion_(std::move(onCompletion)) {}

void ArchiveDownload::cancel() {
  if (task_) task_->cancel();
}

void ArchiveDownload::didWriteData(platform::DownloadTask&, std::int64_t, std::int64_t totalBytesWritten,
                                   std::int64_t totalBytesExpectedToWrite) {
  if (totalBytesExpectedToWrite <= 0) return;
  postToMain([totalBytesWritten, totalBytesExpectedToWrite](ArchiveDownload& self) {
    if (self.onProgress_) self.onProgress_(totalBytesWritten, totalBytesExpectedToWrite);
  });
}

void ArchiveDownload::didFinishDownloadingTo(platform::DownloadTask& task, const std::filesystem::path& location) {
  const auto directory = services_.temporaryDirectory / ("morvane-installer-" + platform::randomUUIDString());
  if (const auto made = platform::createPrivateDirectory(directory); !made) {
    kept_ = made.error();
    return;
  }
  const auto destination = directory / downloadFileName(task.originalRequestURL());
  if (const auto moved = platform::moveItem(location, destination); !moved) {
    kept_ = moved.error();
    return;
  }
  kept_ = destination;
}

void ArchiveDownload::didComplete(platform::DownloadTask&, const platform::Result<void>& transfer) {
  platform::Result<std::filesystem::path, DownloadFailure> result =
      !transfer ? platform::Result<std::filesystem::path, DownloadFailure>(
                  DownloadFailure{DownloadFailureKind::transfer, transfer.error()})
      : kept_ ? platform::Result<std::filesystem::path, DownloadFailure>(kept_.value())
              : platform::Result<std::filesystem::path, DownloadFailure>(
                    DownloadFailure{DownloadFailureKind::fileNotKept, kept_.error()});
  postToMain([result = std::move(result)](ArchiveDownload& self) mutable {
    if (self.onCompletion_) self.onCompletion_(std::move(result));
  });
}

}  // namespace morvane
