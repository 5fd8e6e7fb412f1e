// The waiting tool runner on the real window: while a tool runs, the window
// paints and its spinner turns, keys wait until the tool has ended, and the
// main queue's work waits until the call has returned; then it comes, in order.

#include "window/waiting_tool_runner.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <qpa/qwindowsysteminterface.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "window/icon_view.h"
#include "window/installer_window.h"
#include "window/qt_main_queue.h"
#include "window/spinner.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

class RecordingTarget final : public ButtonTarget {
 public:
  explicit RecordingTarget(const std::atomic<bool>& toolRunning) : toolRunning_(toolRunning) {}
  void primaryAction() override { presses.push_back(toolRunning_ ? "primary while the tool ran" : "primary"); }
  void closeWindow() override { presses.push_back("closeWindow"); }
  void cancel() override { presses.push_back("cancel"); }
  std::vector<std::string> presses;

 private:
  const std::atomic<bool>& toolRunning_;
};

// Counts the paint events that a widget gets while the tool runs.
class PaintCounter final : public QObject {
 public:
  explicit PaintCounter(const std::atomic<bool>& toolRunning) : toolRunning_(toolRunning) {}
  int whileToolRan = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && toolRunning_) ++whileToolRan;
    return QObject::eventFilter(watched, event);
  }

 private:
  const std::atomic<bool>& toolRunning_;
};

class WaitingToolRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    window.setButtonTarget(target);
    window.setButtonEnabled(true);
    window.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  // A tool that runs for `duration` on its thread, noting that it runs, and
  // calls `midway` on that thread halfway through.
  ToolRunner sleepingTool(std::chrono::milliseconds duration, std::function<void()> midway = [] {}) {
    return [this, duration, midway](const std::string& executable, const std::vector<std::string>& arguments,
                                         const ToolEnvironment&) {
      toolRunning = true;
      std::this_thread::sleep_for(duration / 2);
      midway();
      std::this_thread::sleep_for(duration / 2);
      toolRunning = false;
      return RunResult{0, executable + " " + arguments.at(0)};
    };
  }

  std::atomic<bool> toolRunning{false};
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>(toolRunning);
  InstallerWindow window{"MORVANE", applicationIcon()};
  std::shared_ptr<QtMainQueue> queue = std::make_shared<QtMainQueue>();
};

TEST_F(WaitingToolRunnerTest, TheWindowPaintsWhileKeysAndPostedWorkWaitForTheTool) {
  window.startSpinner();
  PaintCounter paints(toolRunning);
  window.spinner()->installEventFilter(&paints);
  std::vector<std::string> ran;
  queue->post([&] { ran.push_back(toolRunning ? "posted before, run while the tool ran" : "posted before"); });

  // Every 20 ms while the tool runs: the spinner's frame as it would be drawn now.
  std::vector<QImage> frames;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    if (toolRunning) frames.push_back(window.spinner()->grab().toImage());
  });
  sampler.start(20);
  // Once the tool runs: Return through the window system, as a user's key
  // comes, and work posted to the main queue from this thread.
  bool pressedAndPosted = false;
  QTimer during;
  QObject::connect(&during, &QTimer::timeout, [&] {
    if (!toolRunning || pressedAndPosted) return;
    pressedAndPosted = true;
    QWindow* handle = window.windowHandle();
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
        handle, QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
        handle, QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    queue->post([&] { ran.push_back(toolRunning ? "posted during, run while the tool ran" : "posted during"); });
  });
  during.start(5);

  const auto postFromTheTool = [&] {
    queue->post([&] { ran.push_back(toolRunning ? "posted by the tool, run while it ran" : "posted by the tool"); });
  };
  const ToolRunner run = waitingToolRunner(sleepingTool(600ms, postFromTheTool), queue);
  const RunResult result = run("/usr/bin/ditto", {"-x"}, std::nullopt);
  sampler.stop();
  during.stop();
  queue->post([&] { ran.push_back("posted after"); });

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "/usr/bin/ditto -x");
  EXPECT_TRUE(pressedAndPosted);
  EXPECT_GT(paints.whileToolRan, 0) << "no repaint of the spinner while the tool ran";
  ASSERT_GE(frames.size(), 2u);
  EXPECT_NE(frames.front(), frames.back()) << "the spinner's frame stood still while the tool ran";
  // The key once the tool had ended, before the call returned, so that the
  // caller hears of it before its next tool; the posted work not yet.
  EXPECT_EQ(target->presses, std::vector<std::string>{"primary"});
  EXPECT_TRUE(ran.empty()) << "posted work ran inside the call";

  // Afterwards, on the next turns of the event loop: the posted work in the
  // order it was posted.
  QTest::qWait(50);
  EXPECT_EQ(target->presses, std::vector<std::string>{"primary"});
  EXPECT_EQ(ran, (std::vector<std::string>{"posted before", "posted during", "posted by the tool", "posted after"}));
}

// A tool that has ended before the loop runs is not missed, over and over;
// each call gives its own result, and the tool never runs on this thread.
TEST_F(WaitingToolRunnerTest, ATooQuickToolIsNotMissed) {
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<int> onMainThread{0};
  const ToolRunner quick = [&](const std::string& executable, const std::vector<std::string>& arguments,
                                         const ToolEnvironment&) {
    if (std::this_thread::get_id() == mainThread) ++onMainThread;
    return RunResult{static_cast<std::int32_t>(arguments.size()), executable};
  };
  bool watchdogFired = false;
  QTimer watchdog;
  watchdog.setSingleShot(true);
  // A missed end would leave the wait running; this ends every loop instead.
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    watchdogFired = true;
    QCoreApplication::exit(1);
  });
  watchdog.start(20s);
  const ToolRunner run = waitingToolRunner(quick, queue);
  for (int i = 0; i < 300 && !watchdogFired; ++i) {
    const RunResult result = run("/usr/bin/true", std::vector<std::string>(i % 3, "x"), std::nullopt);
    ASSERT_EQ(result.status, i % 3);
    ASSERT_EQ(result.output, "/usr/bin/true");
  }
  EXPECT_FALSE(watchdogFired);
  EXPECT_EQ(onMainThread, 0);
}

// The application quitting ends the wait's loop early; the call still waits
// for the tool's end and gives its result, and held work runs afterwards.
TEST_F(WaitingToolRunnerTest, QuittingDuringTheWaitStillWaitsForTheTool) {
  bool ran = false;
  QTimer::singleShot(50ms, [&] {
    queue->post([&] { ran = true; });
    QCoreApplication::exit(0);
  });
  const auto start = std::chrono::steady_clock::now();
  const RunResult result = waitingToolRunner(sleepingTool(300ms), queue)("/usr/bin/osascript", {"-e"}, std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(toolRunning);
  EXPECT_EQ(result.output, "/usr/bin/osascript -e");
  EXPECT_FALSE(ran);

  // Past the quit, as the application's own loop would be: an event loop runs
  // again once QApplication::exec has begun anew, and the held work runs there.
  QTimer::singleShot(50ms, [] { QCoreApplication::exit(0); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace morvane
