// Start-up, in this order: the application object, the delegate, the main
// menu, then the event loop. The delegate builds the product record from the
// compiled-in values, the window and the controller on the loop's first turn.

#include <QApplication>

#include "app/app_delegate.h"
#include "platform/url_session.h"
#include "tools/child_signal.h"
#include "window/icon_view.h"
#include "window/main_menu.h"
#include "window/menu_translator.h"

int main(int argc, char** argv) {
  // A parent may have started us with SIGCHLD ignored; no tool runs before this.
  morvane::restoreDefaultChildSignal();
  // Made first, so that its worker reads the system's trust store, which
  // every session shares, while the application and the window are built:
  // the manifest fetch needs it.
  morvane::platform::UrlSession::shared();
  QApplication app(argc, argv);
  // Before the menu bar: the texts that Qt's macOS plugin adds to the
  // application menu, in Chinese as the rest.
  morvane::ApplicationMenuTranslator menuTranslator;
  QApplication::installTranslator(&menuTranslator);
  QApplication::setWindowIcon(morvane::applicationIcon());
  // Closing the window ends the program.
  QApplication::setQuitOnLastWindowClosed(true);

  morvane::AppDelegate delegate;
  const morvane::MainMenu menu = morvane::buildMainMenu();
  delegate.scheduleLaunch(menu.quit);

  QApplication::exec();
  return 0;
}
