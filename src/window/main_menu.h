#pragma once
// The application's main menu: one menu whose only item quits, on the
// platform's Quit key (Command-Q on macOS, Ctrl-Q here).
//
// The bar has no parent: on macOS it becomes the global menu bar. Where the
// platform has no global menu bar it is never shown, and a shortcut only
// fires for an action that a visible widget carries, so the window that is
// shown must also carry `quit` (QWidget::addAction).

#include <QMenuBar>
#include <memory>

class QAction;

namespace morvane {

struct MainMenu {
  std::unique_ptr<QMenuBar> bar;
  QAction* quit = nullptr;  // owned by the bar's menu
};

MainMenu buildMainMenu();

}  // namespace morvane
