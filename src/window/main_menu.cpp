#include "window/main_menu.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QMenu>

#include "installer/messages.h"

namespace morvane {

MainMenu buildMainMenu() {
  MainMenu menu;
  menu.bar = std::make_unique<QMenuBar>();
  // The application menu has no title of its own: macOS names it after the program.
  QMenu* appMenu = menu.bar->addMenu(QString());
  menu.quit = appMenu->addAction(QString::fromStdString(messages::quitInstaller));
  // The platform's Quit key; Ctrl-Q (Command-Q on macOS) where the key scheme
  // defines none, as the Windows-like one of some platforms does.
  QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
  if (keys.isEmpty()) keys = {QKeySequence(Qt::CTRL | Qt::Key_Q)};
  menu.quit->setShortcuts(keys);
  menu.quit->setShortcutContext(Qt::ApplicationShortcut);
  menu.quit->setMenuRole(QAction::QuitRole);
  // A request to quit, as the application's terminate: is on macOS: the
  // installer decides when it ends (QuitRequestFilter).
  QObject::connect(menu.quit, &QAction::triggered, [] { QCoreApplication::quit(); });
  return menu;
}

}  // namespace morvane
