// The archive download: starting it and the session's three callbacks.

#include "installer/installer_controller.h"
#include "download/progress_text.h"
#include "download/url_file_name.h"
#include "installer/messages.h"
#include "platform/files.h"
#include "platform/uuid.h"

namespace morvane {

void InstallerController::beginInstall(const Release& release) {
  setWorking(true);
  view_.setProgressVisible(true);
  view_.setProgressValue(0);
  // Cleared before the new task exists, so no callback of it can race this write.
  downloadedFile_.reset();
  view_.setStatusText(messages::downloading(release.version));
  view_.setDetailText(release.zipName);

  platform::SessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = 60;
  configuration.timeoutIntervalForResource = 1800;
  // The previous session, if any, is dropped; it is not reused.
  session_ = services_.makeDownloadSession(configuration, weak_from_this());
  downloadTask_ = session_->downloadTaskWithURL(release.zipURL);
  downloadTask_->resume();
}

void InstallerController::didWriteData(platform::DownloadTask&, std::int64_t,
                                       std::int64_t totalBytesWritten,
                                       std::int64_t totalBytesExpectedToWrite) {
  if (totalBytesExpectedToWrite <= 0) return;
  const double percent =
      static_cast<double>(totalBytesWritten) / static_cast<double>(totalBytesExpectedToWrite) * 100.0;
  postToMain([percent, totalBytesWritten, totalBytesExpectedToWrite](InstallerController& self) {
    self.handleProgress(percent, totalBytesWritten, totalBytesExpectedToWrite);
  });
}

void InstallerController::handleProgress(double percent, std::int64_t written, std::int64_t expected) {
  view_.setProgressValue(percent);
  const std::string version = release_ ? release_->version : std::string();
  view_.setStatusText(progressText(version, written, expected));
}

// Runs on the session's thread, and returns before the completion is reported;
// downloadedFile is written here and read by the completion on the main thread.
void InstallerController::didFinishDownloadingTo(platform::DownloadTask& task,
                                                 const std::filesystem::path& location) {
  const auto directory =
      services_.temporaryDirectory / ("morvane-installer-" + platform::randomUUIDString());
  if (!platform::createPrivateDirectory(directory)) {
    downloadedFile_.reset();
    return;
  }
  const auto destination = directory / downloadFileName(task.originalRequestURL());
  if (!platform::moveItem(location, destination)) {
    downloadedFile_.reset();
  } else {
    downloadedFile_ = destination;
  }
}

void InstallerController::didCompleteWithError(platform::DownloadTask&,
                                               const std::optional<platform::Error>& error) {
  postToMain([error](InstallerController& self) { self.handleDownloadCompletion(error); });
}

void InstallerController::handleDownloadCompletion(const std::optional<platform::Error>& error) {
  if (error || !downloadedFile_) {
    setWorking(false);
    view_.setProgressVisible(false);
    showFailure(error ? messages::downloadFailed(*error) : messages::downloadIncomplete);
    return;
  }
  stage(*downloadedFile_);
}

}  // namespace morvane
