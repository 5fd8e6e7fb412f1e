// The real window wired to the real controller, on fake sessions and tools:
// what a user's keys do from the offer to the end.

#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QLabel>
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

const std::string kArchive = "PK\x03\x04 pretend zip archive";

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

  // The session delivers the archive.
  const auto delegate = downloads.made.back()->delegate.lock();
  ASSERT_TRUE(delegate);
  auto& task = *downloads.made.back()->tasks.back();
  const auto location = temp / "session-file";
  std::ofstream(location, std::ios::binary) << kArchive;
  delegate->didWriteData(task, kArchive.size(), kArchive.size(), kArchive.size());
  delegate->didFinishDownloadingTo(task, location, *platform::sha512Base64(location));
  delegate->didComplete(task, {});
  queue->drain();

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

}  // namespace
}  // namespace morvane
