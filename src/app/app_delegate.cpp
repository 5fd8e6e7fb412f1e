#include "app/app_delegate.h"

#include <QApplication>
#include <QTimer>

#include "app/constants.h"
#include "installer/installer_controller.h"
#include "platform/files.h"
#include "platform/url_session.h"
#include "tools/run.h"
#include "window/installer_window.h"
#include "window/qt_main_queue.h"

namespace morvane {

AppDelegate::AppDelegate() = default;

AppDelegate::~AppDelegate() = default;

void AppDelegate::scheduleLaunch(QAction* quitAction) {
  quitAction_ = quitAction;
  QTimer::singleShot(0, this, &AppDelegate::applicationDidFinishLaunching);
}

void AppDelegate::applicationDidFinishLaunching() {
  const Constants constants = Constants::compiledIn();
  window_ = std::make_unique<InstallerWindow>(constants.appName, QApplication::windowIcon());
  if (quitAction_) window_->addAction(quitAction_);

  ControllerServices services{
      .mainQueue = std::make_shared<QtMainQueue>(),
      .sharedSession = platform::UrlSession::shared(),
      .makeDownloadSession = platform::UrlSession::factory(),
      .run = &morvane::run,
      .temporaryDirectory = platform::temporaryDirectory(),
      .constants = constants,
  };
  controller_ = InstallerController::create(*window_, std::move(services));
  window_->setButtonTarget(controller_);

  window_->showWindow();
  controller_->fetchMetadata();
}

}  // namespace morvane
