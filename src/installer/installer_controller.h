#pragma once
// The one object that holds the installer's state. Every operation runs on the
// main thread, except the three download callbacks, which run on the download
// session's worker and only hand work to the main queue (downloadedFile is the
// one field they write, before the completion is reported).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "installer/product.h"
#include "installer/view_surface.h"
#include "manifest/release.h"
#include "platform/main_queue.h"
#include "platform/url_session.h"
#include "tools/run.h"

namespace morvane {

struct ControllerServices {
  std::shared_ptr<platform::MainQueue> mainQueue;
  std::shared_ptr<platform::DataSession> sharedSession;  // for the manifest
  platform::DownloadSessionFactory makeDownloadSession;  // one session per download
  ToolRunner run;
  std::filesystem::path temporaryDirectory;
  Product product;

  // What the installer runs with: the shared URL session, libcurl download
  // sessions, the real tool runner and the user's temporary folder, handing
  // work to `mainQueue`, for `product`.
  static ControllerServices system(std::shared_ptr<platform::MainQueue> mainQueue, Product product);
};

class InstallerController final : public ButtonTarget,
                                  public platform::DownloadDelegate,
                                  public std::enable_shared_from_this<InstallerController> {
 public:
  // Puts the view into the Preparing state. `view` must outlive the controller.
  static std::shared_ptr<InstallerController> create(ViewSurface& view, ControllerServices services);

  // Fetches the manifest and offers install, update or reinstall.
  void fetchMetadata();
  // The primary button: fetch without a release, download with one; ignored while working.
  void primaryAction() override;
  void beginInstall(const Release& release);
  // Verifies, unpacks and identifies the archive, then installs it.
  void stage(const std::filesystem::path& archive);

  void setWorking(bool on);
  void showFailure(const std::string& message);
  void finishSuccessfully(const std::string& version);
  void closeWindow() override;
  void cancel() override;

  // Download-session callbacks (worker thread).
  void didWriteData(platform::DownloadTask& task, std::int64_t bytesWritten,
                    std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) override;
  void didFinishDownloadingTo(platform::DownloadTask& task,
                              const std::filesystem::path& location) override;
  void didCompleteWithError(platform::DownloadTask& task,
                            const std::optional<platform::Error>& error) override;

  // Read-only views of the state, for the window and for tests.
  bool isWorking() const { return isWorking_; }
  bool finished() const { return finished_; }
  const std::optional<Release>& release() const { return release_; }
  const std::optional<std::filesystem::path>& downloadedFile() const { return downloadedFile_; }
  const std::shared_ptr<platform::DownloadTask>& downloadTask() const { return downloadTask_; }

 private:
  InstallerController(ViewSurface& view, ControllerServices services);

  void handleMetadataReply(const std::optional<platform::Error>& error,
                           const std::optional<std::string>& body);
  void handleProgress(double percent, std::int64_t written, std::int64_t expected);
  void handleDownloadCompletion(const std::optional<platform::Error>& error);
  void install(const std::filesystem::path& stageDirectory, const std::filesystem::path& stagedApp);
  void enterCancelledState();
  // Posts `work(controller)` to the main queue, holding the controller
  // weakly: when it is gone by then, nothing runs.
  template <typename Work>
  void postToMain(Work work) {
    services_.mainQueue->post([weak = weak_from_this(), work = std::move(work)]() mutable {
      if (auto self = weak.lock()) work(*self);
    });
  }

  ViewSurface& view_;
  ControllerServices services_;

  std::optional<Release> release_;
  std::shared_ptr<platform::DownloadSession> session_;
  std::shared_ptr<platform::DownloadTask> downloadTask_;
  std::optional<std::filesystem::path> downloadedFile_;
  bool isWorking_ = false;
  bool finished_ = false;
};

}  // namespace morvane
