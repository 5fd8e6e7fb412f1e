// The real window wired to the real controller, on fake sessions and tools:
// what a user's keys do from the offer to the end.

#include <gtest/gtest.h>

#include <algorithm>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "installer/installer_controller.h"
#include "installer/messages.h"
#include "platform/digest.h"
#include "platform/main_queue.h"
#include "support/fake_sessions.h"
#include "support/fake_tools.h"
#include "support/test_product.h"
#include "window/icon_view.h"
#include "window/installer_window.h"
#include "window/progress_bar.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// The fake tools' archive, as they list and unpack it.
const std::string kArchive = test_support::FakeTools().archiveBytes();

class WiredInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(temp);
    fs::create_directories(temp / "tmp");
    controller = InstallerController::create(
        window, {queue, data, downloads.factory(), tools.runner(), temp / "tmp", testProduct()});
    window.setButtonTarget(controller);
    window.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  void TearDown() override {
    controller.reset();
    fs::remove_all(temp);
  }

  std::string manifest() {
    const auto file = temp / "digest-input";
    std::ofstream(file, std::ios::binary) << kArchive;
    return "version: 2.0.1\nfiles:\n  - url: MORVANE-2.0.1-mac.zip\n    sha512: " + *platform::sha512Base64(file) +
           "\n    size: 94371840\n";
  }

  std::string status() const { return window.statusLabel()->text().toStdString(); }

  // The window's buttons in a state whose primary button reads `title` and is
  // enabled or not: the primary is the default button exactly while it is
  // enabled, for Qt's drawing and for a screen reader, wherever the focus is;
  // the cancel button never is.
  void expectButtons(const std::string& when, const char* title, bool enabled) {
    QPushButton* primary = window.actionButton();
    QPushButton* cancel = window.cancelButton();
    ASSERT_EQ(primary->text().toStdString(), title) << when;
    ASSERT_EQ(primary->isEnabled(), enabled) << when;
    for (QPushButton* focus : {primary, cancel}) {
      focus->setFocus();
      const std::string where = when + ", the focus on " + focus->text().toStdString();
      EXPECT_EQ(primary->isDefault(), enabled) << where;
      EXPECT_EQ(QAccessible::queryAccessibleInterface(primary)->state().defaultButton, enabled) << where;
      EXPECT_FALSE(cancel->isDefault()) << where;
      EXPECT_FALSE(cancel->autoDefault()) << where;
      EXPECT_FALSE(QAccessible::queryAccessibleInterface(cancel)->state().defaultButton) << where;
    }
  }

  // Delivers the archive of manifest() to the latest download task.
  void deliverTheArchive() {
    const auto delegate = downloads.made.back()->delegate.lock();
    ASSERT_TRUE(delegate);
    auto& task = *downloads.made.back()->tasks.back();
    const auto location = temp / "session-file";
    std::ofstream(location, std::ios::binary) << kArchive;
    delegate->didWriteData(task, kArchive.size(), kArchive.size(), kArchive.size());
    delegate->didFinishDownloadingTo(task, location, *platform::sha512Base64(location));
    delegate->didComplete(task, {});
    queue->drain();
  }

  const fs::path temp = fs::temp_directory_path() / ("morvane-wired-test-" + std::to_string(::getpid()));
  InstallerWindow window{"MORVANE", applicationIcon()};
  std::shared_ptr<platform::ManualMainQueue> queue = std::make_shared<platform::ManualMainQueue>();
  std::shared_ptr<test_support::FakeDataSession> data = std::make_shared<test_support::FakeDataSession>();
  test_support::FakeDownloadSessions downloads;
  test_support::FakeTools tools;  // nothing installed; the administrator says yes
  std::shared_ptr<InstallerController> controller;
};

TEST_F(WiredInstallerTest, ReturnOnTheOfferDownloadsAndReturnOnDoneQuits) {
  controller->fetchMetadata();
  data->reply(std::nullopt, manifest());
  queue->drain();
  ASSERT_EQ(status(), std::string(messages::latestVersionPrefix) + "2.0.1");
  ASSERT_EQ(window.actionButton()->text().toStdString(), messages::install);
  ASSERT_TRUE(window.actionButton()->isEnabled());

  QTest::keyClick(&window, Qt::Key_Return);
  ASSERT_EQ(downloads.made.size(), 1u);
  EXPECT_EQ(status(), messages::downloading("2.0.1"));
  EXPECT_FALSE(window.actionButton()->isEnabled());
  QTest::keyClick(&window, Qt::Key_Return);  // ignored while the download runs
  EXPECT_EQ(downloads.made.size(), 1u);

  deliverTheArchive();

  ASSERT_EQ(status(), messages::finishedStatus);
  EXPECT_EQ(window.detailLabel()->text().toStdString(), messages::finishedDetail("MORVANE", "2.0.1"));
  EXPECT_EQ(window.actionButton()->text().toStdString(), messages::done);
  EXPECT_FALSE(window.progress()->isVisible());
  // The privileged run came, and then the new copy was opened (the whole
  // order of the tools is the controller's own test).
  const auto called = tools.toolsCalled();
  ASSERT_GE(called.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(called.end() - 2, called.end()),
            (std::vector<std::string>{"/usr/bin/osascript", "/usr/bin/open"}));
  EXPECT_EQ(std::ranges::count(called, "/usr/bin/osascript"), 1);

  // Return on 完成 ends the event loop with success, and starts nothing.
  QTimer::singleShot(0, &window, [this] { QTest::keyClick(&window, Qt::Key_Return); });
  QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(downloads.made.size(), 1u);
  EXPECT_EQ(data->requests.size(), 1u);
  EXPECT_EQ(status(), messages::finishedStatus);
}

// The primary button is the window's default button (on macOS drawn as the
// default) in every state where it is enabled, and in no other; the cancel
// button never is.
TEST_F(WiredInstallerTest, ThePrimaryButtonIsTheDefaultWheneverItIsEnabled) {
  ASSERT_NO_FATAL_FAILURE(expectButtons("before the launch", messages::install, true));
  controller->fetchMetadata();
  ASSERT_NO_FATAL_FAILURE(expectButtons("fetching", messages::install, false));

  // The fetch fails; the alert comes up and is answered.
  bool alertSeen = false;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      alertSeen = true;
      alert->defaultButton()->click();
    }
  });
  answer.start(5);
  data->reply(platform::Error{platform::ErrorDomain::url, static_cast<int>(platform::UrlErrorCode::cannotConnectToHost),
                              "could not connect"}, std::nullopt);
  queue->drain();
  answer.stop();
  ASSERT_TRUE(alertSeen);
  ASSERT_EQ(status(), messages::notFinished);
  ASSERT_NO_FATAL_FAILURE(expectButtons("failed", messages::retry, true));

  // Offscreen there is no window manager to give the window the keys back.
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::keyClick(&window, Qt::Key_Return);
  ASSERT_EQ(data->requests.size(), 2u) << "the retry fetches again";
  ASSERT_NO_FATAL_FAILURE(expectButtons("fetching again", messages::install, false));
  data->reply(std::nullopt, manifest());
  queue->drain();
  ASSERT_NO_FATAL_FAILURE(expectButtons("offered", messages::install, true));

  QTest::keyClick(&window, Qt::Key_Return);
  ASSERT_EQ(downloads.made.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expectButtons("downloading", messages::install, false));
  deliverTheArchive();
  ASSERT_EQ(status(), messages::finishedStatus);
  ASSERT_NO_FATAL_FAILURE(expectButtons("finished", messages::done, true));
}

}  // namespace
}  // namespace morvane
