#include "app/app_delegate.h"

#include <QApplication>
#include <QTimer>

#include "build_config.h"
#include "installer/installer_controller.h"
#include "window/installer_window.h"
#include "window/qt_main_queue.h"
#include "window/quit_request_filter.h"
#include "window/system_proxies.h"
#include "window/waiting_tool_runner.h"

namespace morvane {

AppDelegate::AppDelegate() = default;

// Defined here, where the window and filter types are complete; the header only declares them, and
// unique_ptr cannot delete an incomplete type.
AppDelegate::~AppDelegate() = default;

void AppDelegate::scheduleLaunch(QAction* quitAction) {
  quitAction_ = quitAction;
  QTimer::singleShot(0, this, &AppDelegate::applicationDidFinishLaunching);
}

void AppDelegate::applicationDidFinishLaunching() {
  Product product = Product::servedFrom(kUpdateOrigin, kBundleId);
  product.teamId = kTeamId;
  product.installerBundleId = kInstallerBundleId;
  window_ = std::make_unique<InstallerWindow>(product.appName, QApplication::windowIcon());
  if (quitAction_) window_->addAction(quitAction_);

  auto queue = std::make_shared<QtMainQueue>();
  ControllerServices services = ControllerServices::system(queue, std::move(product));
  // The manifest and the archive go through the system's proxies.
  platform::SessionConfiguration withSystemProxies;
  withSystemProxies.proxyResolver = systemProxyResolver();
  services.sharedSession = platform::UrlSession::make(withSystemProxies);
  services.makeDownloadSession = platform::UrlSession::factory({}, withSystemProxies.proxyResolver);
  services.run = waitingToolRunner(std::move(services.run), queue);
  controller_ = InstallerController::create(*window_, std::move(services));
  window_->setButtonTarget(controller_);
  quitRequests_ = std::make_unique<QuitRequestFilter>([controller = controller_.get()] {
    return controller->requestQuit();
  });

  window_->showWindow();
  controller_->fetchMetadata();
}

}  // namespace morvane
