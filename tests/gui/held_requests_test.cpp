// The real window and controller, wired as the app wires them (the waiting
// tool runner, the Qt main queue, the quit requests through the controller):
// what a close, a quit, an accessibility press or a key does while a step's
// tool runs, and while a failure alert is up.

#include <gtest/gtest.h>

#include <algorithm>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleInterface>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <qpa/qwindowsysteminterface.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "installer/installer_controller.h"
#include "platform/digest.h"
#include "support/case_name.h"
#include "support/fake_sessions.h"
#include "support/fake_tools.h"
#include "support/files.h"
#include "support/test_product.h"
#include "window/icon_view.h"
#include "window/installer_window.h"
#include "window/main_menu.h"
#include "window/qt_main_queue.h"
#include "window/quit_request_filter.h"
#include "window/waiting_tool_runner.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using test_support::FakeTools;

// The fake tools' archive, as they list and unpack it.
const std::string kArchive = test_support::FakeTools().archiveBytes();

// The requests, each as it reaches the application.
struct Request {
  const char* name;
  std::function<void(InstallerWindow&)> make;
};

void key(InstallerWindow& window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
      window.windowHandle(), QEvent::KeyPress, key, modifiers);
  QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
      window.windowHandle(), QEvent::KeyRelease, key, modifiers);
}

const std::vector<Request>& requests() {
  static const std::vector<Request> all{
      // The window manager's close as X11 brings it (WM_DELETE_WINDOW): queued,
      // and in this Qt held with the keys until the tool has ended.
      {"window manager close",
       [](InstallerWindow& w) {
         QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(w.windowHandle());
       }},
      // The close button as Qt's macOS plugin brings it: delivered at once,
      // inside the wait.
      {"close delivered at once",
       [](InstallerWindow& w) {
         QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(w.windowHandle());
       }},
      // The system's quit (on macOS: the Dock, logging out, an Apple event).
      {"application quit", [](InstallerWindow&) { QCoreApplication::quit(); }},
      {"accessibility press on cancel",
       [](InstallerWindow& w) {
         QAccessibleInterface* button = QAccessible::queryAccessibleInterface(w.cancelButton());
         ASSERT_NE(button, nullptr);
         ASSERT_NE(button->actionInterface(), nullptr);
         button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
       }},
      {"Escape", [](InstallerWindow& w) { key(w, Qt::Key_Escape); }},
      {"quit key", [](InstallerWindow& w) { key(w, Qt::Key_Q, Qt::ControlModifier); }},
  };
  return all;
}

class HeldRequestsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder.path() / "tmp");
    QApplication::setQuitOnLastWindowClosed(true);
    window.addAction(menu.quit);
    controller = InstallerController::create(
        window, {queue, data, downloads.factory(), waitingToolRunner(tools.runner(), queue), folder.path() / "tmp",
                 testProduct()});
    window.setButtonTarget(controller);
    quitRequests = std::make_unique<QuitRequestFilter>([this] { return controller->requestQuit(); });
    window.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  void TearDown() override {
    quitRequests.reset();
    controller.reset();
    QApplication::setQuitOnLastWindowClosed(false);
  }

  // `tool` runs until the test lets it go (or ten seconds have passed).
  void holdTool(const std::string& tool) {
    const FakeTools::Answer original = tools.answers.at(tool);
    tools.answers[tool] = [this, original](const std::vector<std::string>& arguments) {
      held = true;
      for (int i = 0; i < 2000 && !letGo; ++i) std::this_thread::sleep_for(5ms);
      held = false;
      return original(arguments);
    };
  }

  // From the launch to the offer, then the primary button and the download.
  void offerAndDownload() {
    controller->fetchMetadata();
    const auto digestInput = folder.path() / "digest-input";
    std::ofstream(digestInput, std::ios::binary) << kArchive;
    data->reply(std::nullopt, "version: 2.0.1\nfiles:\n  - url: MORVANE-2.0.1-mac.zip\n    sha512: " +
                                  *platform::sha512Base64(digestInput) + "\n    size: 94371840\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->state().phase == Phase::offered; }, 10000));
    callsAtTheOffer = tools.calls.size();
    controller->primaryAction();
    ASSERT_EQ(downloads.made.size(), 1u);
    const auto delegate = downloads.made.back()->delegate.lock();
    ASSERT_TRUE(delegate);
    auto& task = *downloads.made.back()->tasks.back();
    const auto location = folder.path() / "session-file";
    std::ofstream(location, std::ios::binary) << kArchive;
    delegate->didWriteData(task, kArchive.size(), kArchive.size(), kArchive.size());
    delegate->didFinishDownloadingTo(task, location, *platform::sha512Base64(location));
    delegate->didComplete(task, {});  // staging starts from the main queue, inside exec below
  }

  // Runs the application's loop until the program ends (or 20 s have passed: 1).
  int runUntilTheEnd() {
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    watchdog.start(20s);
    return QApplication::exec();
  }

  std::vector<std::string> toolsAfterTheOffer() const {
    std::vector<std::string> after;
    for (std::size_t i = callsAtTheOffer; i < tools.calls.size(); ++i) after.push_back(tools.calls[i].front());
    return after;
  }

  const test_support::TemporaryFolder folder{"morvane-held-requests-test-"};
  InstallerWindow window{"MORVANE", applicationIcon()};
  const MainMenu menu = buildMainMenu();
  std::shared_ptr<QtMainQueue> queue = std::make_shared<QtMainQueue>();
  std::shared_ptr<test_support::FakeDataSession> data = std::make_shared<test_support::FakeDataSession>();
  test_support::FakeDownloadSessions downloads;
  FakeTools tools;
  std::shared_ptr<InstallerController> controller;
  std::unique_ptr<QuitRequestFilter> quitRequests;
  std::size_t callsAtTheOffer = 0;
  std::atomic<bool> held{false};
  std::atomic<bool> letGo{false};
};

struct DuringToolCase {
  const char* name;
  std::string tool;
  std::string lastTool;  // the last tool that ran: no tool of staging starts after the held end
  Phase endsIn;
};
void PrintTo(const DuringToolCase& c, std::ostream* os) { *os << c.name; }

class HeldDuringToolTest : public HeldRequestsTest,
                           public testing::WithParamInterface<std::tuple<DuringToolCase, std::size_t>> {};

// While the tool runs: the request is made; the window stays, and the loop
// goes on (its timers keep firing) until the tool has ended. Then the step
// ends as the table says, and the program with it.
TEST_P(HeldDuringToolTest, TheWindowStaysUntilTheToolEndsAndThenTheProgramEnds) {
  const auto& [c, requestIndex] = GetParam();
  const Request& request = requests().at(requestIndex);
  holdTool(c.tool);
  int ticksAfterTheRequest = 0;
  bool hiddenWhileHeld = false;
  bool requested = false;
  QTimer during;
  QObject::connect(&during, &QTimer::timeout, [&] {
    if (!held) return;
    if (!window.isVisible()) hiddenWhileHeld = true;
    if (!requested) {
      requested = true;
      request.make(window);
      return;
    }
    if (++ticksAfterTheRequest == 40) letGo = true;  // some 200 ms after the request
  });
  during.start(5);
  offerAndDownload();
  const int code = runUntilTheEnd();
  during.stop();

  EXPECT_EQ(code, 0);
  EXPECT_TRUE(requested) << "the tool never ran";
  EXPECT_GE(ticksAfterTheRequest, 40) << "the loop stopped while the tool ran";
  EXPECT_FALSE(hiddenWhileHeld);
  EXPECT_TRUE(window.isVisible()) << "the window closed rather than the program ending";
  EXPECT_FALSE(held);
  ASSERT_FALSE(toolsAfterTheOffer().empty());
  EXPECT_EQ(toolsAfterTheOffer().back(), c.lastTool);
  EXPECT_EQ(std::ranges::count(toolsAfterTheOffer(), c.tool), 1);
  EXPECT_EQ(controller->state().phase, c.endsIn);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldDuringToolTest,
    testing::Combine(testing::Values(DuringToolCase{"unpack", FakeTools::ditto, FakeTools::ditto, Phase::verifying},
                                     DuringToolCase{"prompt", FakeTools::osascript, FakeTools::open,
                                                    Phase::finished}),
                     testing::Range<std::size_t>(0, requests().size())),
    [](const testing::TestParamInfo<std::tuple<DuringToolCase, std::size_t>>& info) {
      return test_support::testName(std::string(std::get<0>(info.param).name) + " " +
                                    requests().at(std::get<1>(info.param)).name);
    });

// A failure alert stays up and waits for its button while every request
// comes: the step's held close before it, and a close, a quit and a press on
// 取消 during it. The program ends once the alert has been answered.
TEST_F(HeldRequestsTest, AFailureAlertWaitsForItsButtonWhateverComes) {
  tools.privilegedRun = {1, "0:9: execution error: mv: busy (1)"};
  holdTool(FakeTools::osascript);
  bool requestedDuringTheRun = false;
  QPointer<QMessageBox> alert;
  int ticksWithTheAlert = 0;
  bool alertGone = false;
  QTimer during;
  QObject::connect(&during, &QTimer::timeout, [&] {
    if (held && !requestedDuringTheRun) {
      requestedDuringTheRun = true;
      requests().at(0).make(window);
      letGo = true;
      return;
    }
    if (ticksWithTheAlert >= 60) return;
    if (!alert) {
      alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!alert) return;
      for (const std::size_t i : {0u, 1u, 2u, 3u}) requests().at(i).make(window);
    }
    if (!alert || !alert->isVisible()) {
      alertGone = true;
      return;
    }
    if (++ticksWithTheAlert == 60) alert->defaultButton()->click();  // some 300 ms later
  });
  during.start(5);
  offerAndDownload();
  const int code = runUntilTheEnd();
  during.stop();

  EXPECT_EQ(code, 0);
  EXPECT_TRUE(requestedDuringTheRun);
  EXPECT_GE(ticksWithTheAlert, 1) << "no failure alert";
  EXPECT_FALSE(alertGone) << "the alert closed before its button was pressed";
  EXPECT_EQ(ticksWithTheAlert, 60);
  EXPECT_EQ(controller->state().phase, Phase::failed);
  EXPECT_TRUE(window.isVisible());
}

}  // namespace
}  // namespace morvane
