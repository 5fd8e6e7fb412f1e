#pragma once
// The application's quit requests, routed to the installer. A request to quit
// comes to the application object as a QEvent::Quit: from the quit item (which
// calls QCoreApplication::quit, as the item's action on macOS is the
// application's terminate:) and, on macOS, from the system: the Dock's Quit,
// logging out, an Apple event "quit". Qt's own answer would close every
// window at once, a modal alert first. This filter takes each such request
// from the application object before Qt sees it and hands it to `quit`, which
// ends the program now (true) or once the step under way has returned
// (false). While it waits, the request counts as refused, so the system
// cancels its own termination and the installer ends by itself afterwards.
//
// Main thread only. Installs itself on the application object; its end
// removes it.

#include <QObject>
#include <functional>

namespace morvane {

class QuitRequestFilter final : public QObject {
 public:
  explicit QuitRequestFilter(std::function<bool()> quit);
  ~QuitRequestFilter() override;
  QuitRequestFilter(const QuitRequestFilter&) = delete;
  QuitRequestFilter& operator=(const QuitRequestFilter&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<bool()> quit_;
};

}  // namespace morvane
