#include "app/app_delegate.h"

#include <QApplication>
#include <QTimer>

#include "app/constants.h"
#include "installer/installer_controller.h"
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
  window_ = std::make_unique<InstallerWindow>(appName, QApplication::windowIcon());
  if (quitAction_) window_->addAction(quitAction_);

  controller_ = InstallerController::create(*window_, ControllerServices::system(std::make_shared<QtMainQueue>()));
  window_->setButtonTarget(controller_);

  window_->showWindow();
  controller_->fetchMetadata();
}

}  // namespace morvane
