// The application's main menu and the Qt main queue.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeySequence>
#include <QMenu>
#include <QThread>
#include <QTimer>
#include <QtTest/QTest>
#include <atomic>
#include <thread>
#include <vector>

#include "window/icon_view.h"
#include "installer/messages.h"
#include "window/installer_window.h"
#include "window/main_menu.h"
#include "window/qt_main_queue.h"

namespace morvane {
namespace {

TEST(MainMenu, HasOneMenuWithOnlyTheQuitItem) {
  const MainMenu menu = buildMainMenu();
  const QList<QAction*> top = menu.bar->actions();
  ASSERT_EQ(top.size(), 1);
  QMenu* appMenu = top.front()->menu();
  ASSERT_NE(appMenu, nullptr);
  ASSERT_EQ(appMenu->actions().size(), 1);
  QAction* quit = appMenu->actions().front();
  EXPECT_EQ(quit, menu.quit);
  EXPECT_EQ(quit->text(), QString::fromStdString(messages::quitInstaller));
  const QList<QKeySequence> platformQuit = QKeySequence::keyBindings(QKeySequence::Quit);
  if (!platformQuit.isEmpty()) {
    EXPECT_EQ(quit->shortcuts(), platformQuit);
  }
  EXPECT_TRUE(quit->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Q))) << "on this platform";
  EXPECT_EQ(quit->shortcutContext(), Qt::ApplicationShortcut);
}

TEST(MainMenu, QuitKeyInTheWindowEndsTheEventLoop) {
  const MainMenu menu = buildMainMenu();
  InstallerWindow window("MORVANE", QIcon());
  window.addAction(menu.quit);
  window.showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  int triggered = 0;
  QObject::connect(menu.quit, &QAction::triggered, [&triggered] { ++triggered; });
  QTimer::singleShot(0, &window, [&window] { QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier); });
  // Ends the loop with a failure code if the key did not.
  QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(triggered, 1);
}

// As the application runs it: closing the installer window quits.
TEST(Shell, ClosingTheWindowEndsTheEventLoop) {
  QApplication::setQuitOnLastWindowClosed(true);
  InstallerWindow window("MORVANE", QIcon());
  window.showWindow();
  QTimer::singleShot(0, &window, [&window] { window.close(); });
  QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
  const int code = QApplication::exec();
  QApplication::setQuitOnLastWindowClosed(false);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(window.testAttribute(Qt::WA_DeleteOnClose)) << "the window outlives its closing";
}

// Runs the event loop until `count` closures have run (or a generous guard
// against hanging has passed).
bool runUntil(const std::atomic<int>& ran, int count) {
  QElapsedTimer guard;
  guard.start();
  while (ran.load() < count && guard.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return ran.load() == count;
}

TEST(QtMainQueue, RunsClosuresOnTheMainThreadInPostingOrder) {
  QtMainQueue queue;
  constexpr int threads = 4;
  constexpr int perThread = 300;
  std::vector<std::vector<int>> seen(threads);
  std::atomic<int> ran{0};
  std::atomic<int> offMain{0};
  QThread* const main = QThread::currentThread();

  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        queue.post([&, t, i] {
          if (QThread::currentThread() != main) ++offMain;
          seen[std::size_t(t)].push_back(i);  // main thread only: no lock needed
          ++ran;
        });
      }
    });
  }
  for (std::thread& p : posters) p.join();
  EXPECT_EQ(ran.load(), 0) << "nothing runs until the event loop does";
  ASSERT_TRUE(runUntil(ran, threads * perThread));
  EXPECT_EQ(offMain.load(), 0);
  for (const std::vector<int>& order : seen) {
    ASSERT_EQ(order.size(), std::size_t(perThread));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
}

TEST(QtMainQueue, ClosuresPostedFromClosuresRunAfterThoseBefore) {
  QtMainQueue queue;
  std::vector<int> order;
  std::atomic<int> ran{0};
  queue.post([&] {
    order.push_back(1);
    queue.post([&] { order.push_back(3), ++ran; });
    ++ran;
  });
  queue.post([&] { order.push_back(2), ++ran; });
  ASSERT_TRUE(runUntil(ran, 3));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace morvane
