#pragma once
// Creates the window and the controller once the event loop runs, hands the
// application's quit requests to the controller, shows the window in front
// and starts the manifest fetch. Main thread only.

#include <QObject>
#include <memory>

class QAction;

namespace morvane {

class InstallerController;
class InstallerWindow;
class QuitRequestFilter;

class AppDelegate final : public QObject {
 public:
  AppDelegate();
  ~AppDelegate() override;

  // Calls applicationDidFinishLaunching on the event loop's first turn.
  // `quitAction` is the main menu's quit item; the window carries it too, so
  // that its key works where no global menu bar is shown.
  void scheduleLaunch(QAction* quitAction);

 private:
  void applicationDidFinishLaunching();

  QAction* quitAction_ = nullptr;
  // Declared before the controller, which holds it as its view: the
  // controller goes first.
  std::unique_ptr<InstallerWindow> window_;
  std::shared_ptr<InstallerController> controller_;
  // The application's quit requests go to the controller; declared last, so
  // that it goes before the controller.
  std::unique_ptr<QuitRequestFilter> quitRequests_;
};

}  // namespace morvane
