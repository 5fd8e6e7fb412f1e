#include "installer/installer_controller.h"

#include <cassert>
#include <ctime>
#include <unistd.h>
#include <variant>

#include "checks/app_checks.h"
#include "installer/messages.h"
#include "manifest/fetch_manifest.h"
#include "manifest/system_requirement.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/user.h"
#include "privileged/held_copies.h"
#include "privileged/trees.h"

namespace morvane {
class InstallerController::Operation {
 public:
  explicit Operation(InstallerController& controller) : controller_(controller) { ++controller_.operations_; }
  ~Operation() {
    if (--controller_.operations_ == 0) controller_.serveHeldRequests();
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  InstallerController& controller_;
};

ControllerServices ControllerServices::system(std::shared_ptr<platform::MainQueue> mainQueue, Product product) {
  ControllerServices services{std::move(mainQueue),       platform::UrlSession::shared(),  platform::UrlSession::factory(),
                              &morvane::run,              platform::temporaryDirectory(), std::move(product)};
  // ~/Library/Caches/<the installer's bundle identifier>, of the account this
  // process runs as (never root's: the cache opens for no root process).
  const auto account = platform::currentAccount();
  if (::geteuid() != 0 && account && !account.value().home.empty() && !services.product.installerBundleId.empty()) {
    services.cacheDirectory =
        std::filesystem::path(account.value().home) / "Library" / "Caches" / services.product.installerBundleId;
  }
  return services;
}

std::shared_ptr<InstallerController> InstallerController::create(ViewSurface& view,
                                                                  ControllerServices services) {
  return std::shared_ptr<InstallerController>(new InstallerController(view, std::move(services)));
}

InstallerController::InstallerController(ViewSurface& view, ControllerServices services)
    : view_(view), services_(std::move(services)) {
  state_.appName = services_.product.appName;
  show();
}

bool InstallerController::isWorking() const {
  checkThread();
  return morvane::isWorking(state_.phase);
}

void InstallerController::checkThread() const {
  // Every call and every report comes on the thread that made the controller;
  // the sessions' threads hand their results over through the main queue.
  assert(std::this_thread::get_id() == owner_ && "InstallerController used off its own thread");
}

void InstallerController::enter(Phase phase) {
  state_.phase = phase;
  show();
}

void InstallerController::show() {
  const Presentation next = present(state_);
  const bool all = !shown_;
  const Presentation& last = all ? next : *shown_;
  if (all || next.progressValue != last.progressValue) view_.setProgressValue(next.progressValue);
  if (all || next.progressVisible != last.progressVisible) view_.setProgressVisible(next.progressVisible);
  if (all || next.spinnerRunning != last.spinnerRunning) {
    if (next.spinnerRunning) {
      view_.startSpinner();
    } else {
      view_.stopSpinner();
    }
  }
  if (all || next.buttonEnabled != last.buttonEnabled) view_.setButtonEnabled(next.buttonEnabled);
  if (all || next.status != last.status) view_.setStatusText(next.status);
  if (all || next.detail != last.detail) view_.setDetailText(next.detail);
  if (all || next.buttonTitle != last.buttonTitle) view_.setButtonTitle(next.buttonTitle);
  if (all || next.buttonAction != last.buttonAction) view_.setButtonAction(next.buttonAction);
  shown_ = next;
}

void InstallerController::primaryAction() {
  checkThread();
  if (ending_) return;
  if (operations_ > 0) {
    primaryHeld_ = true;
    return;
  }
  const Operation operation(*this);
  switch (traitsOf(state_.phase).press) {
    case PrimaryPress::fetch:
      fetchMetadata();
      return;
    case PrimaryPress::download:
      beginDownload();
      return;
    case PrimaryPress::retry:
      if (state_.release && !state_.releaseInDoubt) {
        beginDownload();
      } else {
        fetchMetadata();
      }
      return;
    case PrimaryPress::nothing:
      return;
  }
}

void InstallerController::fetchMetadata() {
  checkThread();
  const Operation operation(*this);
  enter(Phase::fetching);
  // The completion runs on the session's thread and only hands its values on.
  // It holds the queue weakly: the queue must never be destroyed there.
  auto task = services_.sharedSession->dataTaskWithRequest(
      manifestRequest(services_.product.metadataURL),
      [weak = weak_from_this(), weakQueue = std::weak_ptr(services_.mainQueue)](platform::DataReply reply) {
        if (auto queue = weakQueue.lock()) {
          queue->post([weak, reply = std::move(reply)] {
            if (auto self = weak.lock()) self->handleManifestReply(reply);
          });
        }
      });
  task->resume();
}

void InstallerController::handleManifestReply(const platform::DataReply& dataReply) {
  checkThread();
  const Operation operation(*this);
  ManifestReply reply = readManifestReply(dataReply, services_.product.downloadBase);
  if (!reply) {
    fail(reply.error());
    return;
  }
  // Asked again after the archive failed its verification: the same release
  // is downloaded again at once; another one is offered as after a first fetch.
  const bool again = state_.releaseInDoubt && state_.release == reply.value();
  state_.releaseInDoubt = false;
  state_.release = std::move(reply.value());
  if (partial_ && partial_->data() && partial_->data()->url != state_.release->zipURL) partial_.reset();
  const auto installed =
      installedVersion({services_.product.installPath, services_.product.legacyInstallPath}, services_.run);
  state_.offer = offerFor(installed, state_.release->version);
  // A release this Mac's system is too old for is shown, never downloaded.
  state_.unmetSystem = unmetSystem(*state_.release, services_.run);
  if (state_.unmetSystem) {
    partial_.reset();
    state_.failure.reset();
    enter(Phase::unsupported);
    return;
  }
  if (again) {
    beginDownload();
    return;
  }
  state_.failure.reset();
  enter(Phase::offered);
}

void InstallerController::beginDownload() {
  state_.progress.reset();
  enter(Phase::downloading);
  // The previous download, if any, is dropped with its session; only the
  // part of the archive that a failed one left is gone on from.
  if (!cacheOpened_) {
    cacheOpened_ = true;
    if (!services_.cacheDirectory.empty()) cache_ = DownloadCache::open(services_.cacheDirectory);
  }
  download_ = ArchiveDownload::start(
      state_.release->zipURL, state_.release->sizeBytes, state_.release->sha512Base64, state_.release->blockMapSize,
      {services_.mainQueue, services_.makeDownloadSession, services_.temporaryDirectory, cache_},
      [weak = weak_from_this()](std::int64_t written, std::int64_t expected) {
        if (auto self = weak.lock()) self->handleProgress(written, expected);
      },
      [weak = weak_from_this()](platform::Result<DownloadedArchive, DownloadFailure> result) {
        if (auto self = weak.lock()) self->handleDownloadResult(result);
      },
      std::move(partial_));
}

void InstallerController::handleProgress(std::int64_t written, std::int64_t expected) {
  checkThread();
  const Operation operation(*this);
  if (state_.phase != Phase::downloading) return;
  state_.progress = DownloadProgress{written, expected};
  show();
}

void InstallerController::handleDownloadResult(
    const platform::Result<DownloadedArchive, DownloadFailure>& result) {
  checkThread();
  const Operation operation(*this);
  if (state_.phase != Phase::downloading) return;
  if (!result) {
    const DownloadFailure& failure = result.error();
    partial_ = failure.partial;
    // A file longer than the manifest says: the manifest may have changed.
    if (failure.kind == DownloadFailureKind::largerThanAnnounced) state_.releaseInDoubt = true;
    fail(failure);
    return;
  }
  stage(result.value());
}

void InstallerController::stage(const DownloadedArchive& archive) {
  enter(Phase::verifying);
  // An end asked for while a tool of staging runs (a close, a cancel, a quit,
  // held until the step returns) lets that tool finish and starts no other:
  // staging stops where it is, quietly, and the install does not begin.
  const ToolRunner runUnlessEnding = [this](const std::string& tool, const std::vector<std::string>& arguments,
                                            const ToolEnvironment& environment) {
    if (ending_) return RunResult{-1, tool + " not started: the installer is ending"};
    return services_.run(tool, arguments, environment);
  };
  const auto staged = stageArchive(archive.file, archive.sha512Base64,
                                   state_.release ? state_.release->sha512Base64 : std::nullopt,
                                   services_.temporaryDirectory, runUnlessEnding);
  if (ending_) return;
  if (!staged) {
    // Another digest than the manifest's: the manifest may have changed.
    if (std::holds_alternative<stage_failure::DigestMismatch>(staged.error())) state_.releaseInDoubt = true;
    fail(staged.error());
    return;
  }
  // The checks of the app, in their order; the first that refuses it ends
  // the install before the administrator is asked. Staging compared the
  // archive with the manifest's digest, so the release is known.
  assert(state_.release);
  const CheckedApp app{staged.value().app, services_.product.bundleId, *state_.release, runUnlessEnding};
  for (const AppCheck& check : kAppChecks) {
    const CheckResult checked = check.check(app);
    if (ending_) return;
    if (!checked) {
      fail(checked.error());
      return;
    }
  }
  install(archive, staged.value());
}

void InstallerController::install(const DownloadedArchive& archive, const StagedApp& staged) {
  enter(Phase::installing);
  // Root takes the new copy from the archive, checked again on its side
  // against the digest taken while it downloaded, which staging has just
  // compared with the manifest's.
  const auto account = platform::currentAccount();
  if (!account) {
    fail(PrivilegedFailure(privileged_failure::NotPrepared{account.error()}));
    return;
  }
  const InstallTarget& target = services_.product.installTarget();
  const InstallSource source{archive.file.string(), archive.sha512Base64, archive.sizeBytes,
                             staged.app.filename().string(), newWorkFolderName(target)};
  const InstallUser user{account.value().uid, account.value().gid,
                         services_.home ? services_.home->string() : account.value().home};
  const ScriptTexts texts = messages::scriptTexts();
  const auto script =
      writeInstallScript(staged, installScriptText(source, target, user, texts));
  if (!script) {
    fail(PrivilegedFailure(privileged_failure::NotPrepared{script.error()}));
    return;
  }
  // Blocks until the user has answered the administrator prompt and the script has ended.
  const PrivilegedResult installed = runPrivileged(script.value(), texts, services_.run);
  // Root fails when it names a folder that keeps old copies, also when the
  // new copy is in place (its folder was renamed meanwhile, or it was ended
  // after its last move). An install that put the new copy in place has
  // finished: whether it did is what stands at the install path, the very
  // tree that was staged and checked, or anything else.
  std::optional<std::string> keptByRoot;
  if (!installed) {
    if (std::holds_alternative<privileged_failure::Refused>(installed.error())) {
      enter(Phase::cancelled);
      return;
    }
    if (const auto* failed = std::get_if<privileged_failure::Failed>(&installed.error())) {
      keptByRoot = oldCopiesKeptIn(failed->output, texts);
    }
    if (!keptByRoot || !sameTree(target.installPath, staged.app)) {
      fail(installed.error());
      return;
    }
  }
  // Root has held the old copies and handed them over; the user's own rights
  // move them into the Trash, wherever it is (with any an earlier install
  // left, whose installer was ended during its privileged run). What stays
  // held is named beside the finished install, never as its failure.
  const HeldCopiesResult retired =
      moveHandedOverCopiesToTrash(target, std::filesystem::path(user.home) / ".Trash", std::time(nullptr));
  std::optional<std::string> kept;
  if (!retired) {
    kept = retired.error().folder;
  } else if (keptByRoot && std::filesystem::exists(std::filesystem::symlink_status(*keptByRoot))) {
    kept = keptByRoot;
  }
  // Opened here, as the user, once root's script has ended: nothing of the
  // user's ever runs in root's shell.
  const RunResult opened = services_.run("/usr/bin/open", {services_.product.installPath}, std::nullopt);
  if (opened.status != 0) {
    fail(PrivilegedFailure(privileged_failure::Failed{platform::trimmed(opened.output)}));
    return;
  }
  // The archive just installed is the one the next update starts from; the
  // one before goes. After a failed or refused install the download stays.
  if (cache_) static_cast<void>(cache_->downloadInstalled());
  finishSuccessfully(state_.release ? state_.release->version : std::string(), std::move(kept));
}

template <typename Failure>
void InstallerController::fail(const Failure& failure) {
  showFailure(messages::failureText(failure));
}

void InstallerController::showFailure(const std::string& message) {
  state_.failedIn = state_.phase;
  state_.failure = message;
  enter(Phase::failed);
  view_.runAlert(messages::notFinished, message);
}

void InstallerController::finishSuccessfully(const std::string& version, std::optional<std::string> oldCopiesFolder) {
  state_.installedVersion = version;
  state_.oldCopiesFolder = std::move(oldCopiesFolder);
  state_.failure.reset();
  enter(Phase::finished);
}

void InstallerController::closeWindow() {
  checkThread();
  end();
}

void InstallerController::cancel() {
  checkThread();
  if (operations_ > 0) {
    cancelHeld_ = true;
  } else if (download_) {
    download_->cancel();
  }
  end();
}

bool InstallerController::requestQuit() {
  checkThread();
  return end();
}

bool InstallerController::end() {
  ending_ = true;
  if (operations_ > 0) return false;
  view_.terminate();
  return true;
}

void InstallerController::serveHeldRequests() {
  if (ending_) {
    primaryHeld_ = false;
    if (cancelHeld_ && download_) download_->cancel();
    view_.terminate();
    return;
  }
  if (primaryHeld_) {
    primaryHeld_ = false;
    // On a turn of its own, as a press that waited for the operation's end.
    services_.mainQueue->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->primaryAction();
    });
  }
}

}  // namespace morvane
