#include "installer/installer_controller.h"

#include "installer/messages.h"
#include "platform/files.h"

namespace morvane {

ControllerServices ControllerServices::system(std::shared_ptr<platform::MainQueue> mainQueue, Product product) {
  return {std::move(mainQueue),       platform::UrlSession::shared(),  platform::UrlSession::factory(),
          &morvane::run,              platform::temporaryDirectory(), std::move(product)};
}

std::shared_ptr<InstallerController> InstallerController::create(ViewSurface& view,
                                                                  ControllerServices services) {
  return std::shared_ptr<InstallerController>(new InstallerController(view, std::move(services)));
}

InstallerController::InstallerController(ViewSurface& view, ControllerServices services)
    : view_(view), services_(std::move(services)) {
  // The Preparing state.
  view_.setStatusText(messages::preparing);
  view_.setDetailText(messages::initialDetail);
  view_.setProgressValue(0);
  view_.setProgressVisible(false);
  view_.setButtonTitle(messages::install);
  view_.setButtonAction(ButtonAction::primaryAction);
  view_.setButtonEnabled(true);
  view_.stopSpinner();
}

void InstallerController::setWorking(bool on) {
  isWorking_ = on;
  view_.setButtonEnabled(!on);
  if (on) {
    view_.startSpinner();
  } else {
    view_.stopSpinner();
  }
}

void InstallerController::primaryAction() {
  if (isWorking_) return;
  if (!release_) {
    fetchMetadata();
  } else {
    beginInstall(*release_);
  }
}

void InstallerController::showFailure(const std::string& message) {
  setWorking(false);
  view_.setButtonEnabled(true);
  view_.setButtonTitle(messages::retry);
  view_.setButtonAction(ButtonAction::primaryAction);
  view_.setStatusText(messages::notFinished);
  view_.setDetailText(message);
  view_.runAlert(messages::notFinished, message);
}

void InstallerController::finishSuccessfully(const std::string& version) {
  finished_ = true;
  view_.setProgressVisible(false);
  setWorking(false);
  view_.setStatusText(messages::finishedStatus);
  view_.setDetailText(messages::finishedDetail(services_.product.appName, version));
  view_.setButtonTitle(messages::done);
  view_.setButtonEnabled(true);
  view_.setButtonAction(ButtonAction::closeWindow);
}

void InstallerController::closeWindow() { view_.terminate(); }

void InstallerController::cancel() {
  if (downloadTask_) downloadTask_->cancel();
  view_.terminate();
}

}  // namespace morvane
