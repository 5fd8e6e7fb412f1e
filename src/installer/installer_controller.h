#pragma once
// The one object that holds the installer's state and decides its
// transitions. Every operation runs on the main thread; the steps it drives
// (the manifest request, the archive download, staging, the privileged run)
// report back through results and closures posted to the main queue, which
// hold the controller weakly.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "download/archive_download.h"
#include "installer/installer_state.h"
#include "installer/presentation.h"
#include "installer/product.h"
#include "installer/view_surface.h"
#include "manifest/release.h"
#include "platform/main_queue.h"
#include "platform/url_session.h"
#include "privileged/run_privileged.h"
#include "privileged/write_install_script.h"
#include "staging/stage_archive.h"
#include "tools/run.h"

namespace morvane {

struct ControllerServices {
  std::shared_ptr<platform::MainQueue> mainQueue;
  std::shared_ptr<platform::DataSession> sharedSession;  // for the manifest
  platform::DownloadSessionFactory makeDownloadSession;  // one session per download
  ToolRunner run;
  std::filesystem::path temporaryDirectory;
  Product product;
  // The home whose Trash receives the old copies; none: the user's, as the
  // password database gives it.
  std::optional<std::filesystem::path> home = std::nullopt;
  // The user's cache of downloads (download_cache.h); empty: none, every
  // download starts from nothing and nothing is kept beyond the program.
  std::filesystem::path cacheDirectory = {};

  // What the installer runs with: the shared URL session, libcurl download
  // sessions, the real tool runner and the user's temporary folder, handing
  // work to `mainQueue`, for `product`.
  static ControllerServices system(std::shared_ptr<platform::MainQueue> mainQueue, Product product);
};

class InstallerController final : public ButtonTarget, public std::enable_shared_from_this<InstallerController> {
 public:
  // Puts the view into the preparing phase. `view` must outlive the
  // controller, which is used on the thread that creates it alone (checked in
  // debug builds).
  static std::shared_ptr<InstallerController> create(ViewSurface& view, ControllerServices services);

  // Fetches the manifest and offers install, update or reinstall.
  void fetchMetadata();
  // The primary button: what the phase's row says (fetch, download, retry or
  // nothing).
  void primaryAction() override;
  // Both end the program; `cancel` first cancels a running download.
  void closeWindow() override;
  void cancel() override;
  // The application's quit request (the quit item, the system's quit): ends
  // the program as `closeWindow` does. True when it ended now; false when the
  // end waits for the operation under way (see below).
  bool requestQuit();

  // While an operation of the controller runs (a step with its tools, a
  // failure alert), a press of the primary button and every request to end
  // are held: they are noted, and served once the outermost operation has
  // returned (a held press on the next turn of the main queue, a held end at
  // once). Once an end was asked for, staging starts no further tool, and no
  // install follows it: the administrator is never asked. A privileged run
  // that has started ends before the program does.
  bool endRequested() const { return ending_; }

  // The state as it is now, for the windowless installer, which waits for an
  // idle phase and names it.
  const InstallerState& state() const { return state_; }
  bool isWorking() const;

 private:
  InstallerController(ViewSurface& view, ControllerServices services);

  // The steps, in their order; each runs from the one before it or from a
  // service's report, never from outside.
  void handleManifestReply(const platform::DataReply& reply);
  void beginDownload();
  void handleProgress(std::int64_t written, std::int64_t expected);
  void handleDownloadResult(const platform::Result<DownloadedArchive, DownloadFailure>& result);
  void stage(const DownloadedArchive& archive);
  void install(const DownloadedArchive& archive, const StagedApp& staged);
  // `oldCopiesFolder`: where old copies that could not go to the Trash stay.
  void finishSuccessfully(const std::string& version, std::optional<std::string> oldCopiesFolder = std::nullopt);
  // Shows the failure's text (messages::failureText) as the failed state
  // and its alert: every failure of every step is shown this way.
  template <typename Failure>
  void fail(const Failure& failure);
  void showFailure(const std::string& message);
  void enter(Phase phase);
  // Shows the state: only what changed since the last time, in a fixed order
  // (the bar and the spinner before the texts, so that no text of a new
  // phase appears beside the bar of the old one).
  void show();
  void checkThread() const;
  // Marks an operation as running from its making to its end; the outermost
  // one serves the held requests when it ends.
  class Operation;
  // Ends the program now, or once the outermost operation has returned.
  bool end();
  void serveHeldRequests();

  ViewSurface& view_;
  ControllerServices services_;
  InstallerState state_;
  std::optional<Presentation> shown_;
  std::shared_ptr<ArchiveDownload> download_;
  // What the last failed download left to go on from; removed with the
  // controller (the program's end) unless a download takes it over.
  std::shared_ptr<PartialDownload> partial_;
  // Opened at the first download; null when there is none or it cannot be used.
  std::shared_ptr<DownloadCache> cache_;
  bool cacheOpened_ = false;
  std::thread::id owner_ = std::this_thread::get_id();
  int operations_ = 0;       // how many operations are running, one inside another
  bool ending_ = false;      // an end was asked for
  bool cancelHeld_ = false;  // the end came from `cancel`, which also cancels the download
  bool primaryHeld_ = false;
};

}  // namespace morvane
