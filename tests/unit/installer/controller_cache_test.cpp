// The controller with the user's cache of downloads, over the fake sessions
// and tools: what a launch finds kept, what it asks the session for, and
// what it keeps after the install.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "download/download_cache.h"
#include "installer/installer_controller.h"
#include "installer/messages.h"
#include "platform/digest.h"
#include "support/fake_sessions.h"
#include "support/fake_tools.h"
#include "support/files.h"
#include "support/recording_view.h"
#include "support/test_product.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::readFile;
using test_support::writeFile;

// The archive the fakes unpack, as staging reads it.
const std::string kArchive = test_support::FakeTools().archiveBytes();
// As long as the archive, one byte apart.
const std::string kOtherArchive = std::string(kArchive).replace(5, 1, "Q");

std::string digestOf(const std::string& bytes) { return *platform::sha512Base64OfBytes(bytes); }

class ControllerCacheTest : public ::testing::Test {
 public:
  void SetUp() override { fs::create_directories(temp / "tmp"); }
  // A launch of the installer, up to the offer of the release.
  void launch() {
    downloads.made.clear();
    data = std::make_shared<test_support::FakeDataSession>();
    view = std::make_unique<test_support::RecordingView>();
    ControllerServices services{queue, data, downloads.factory(), tools.runner(), temp / "tmp", testProduct()};
    services.cacheDirectory = cacheFolder;
    controller = InstallerController::create(*view, std::move(services));
    controller->fetchMetadata();
    data->reply(std::nullopt, "version: 2.0.1\nfiles:\n  - url: MORVANE-2.0.1-mac.zip\n    sha512: " +
                                  digestOf(kArchive) + "\n    size: " + std::to_string(kArchive.size()) + "\n");
    queue->drain();
    ASSERT_TRUE(view->buttonEnabled) << view->status;
  }
  test_support::FakeDownloadSession& session() { return *downloads.made.back(); }
  // The session's side of the request for the release's blockmap, which this
  // server does not have: its error page is the body.
  void noBlockmap() {
    ASSERT_FALSE(downloads.made.empty());
    ASSERT_EQ(task().originalRequestURL(), testProduct().downloadBase + "MORVANE-2.0.1-mac.zip.blockmap");
    const fs::path page = temp / "error-page";
    writeFile(page, "<html>404 Not Found</html>");
    downloader().didFinishDownloadingTo(task(), page, digestOf("<html>404 Not Found</html>"));
    downloader().didComplete(task(), {});
    queue->drain();
  }
  platform::DownloadTask& task() { return *session().tasks.back(); }
  platform::DownloadDelegate& downloader() { return *session().delegate.lock(); }
  // The session's side: a 200's body begins in a file of the session's folder.
  fs::path beginFile(const std::string& bytes) {
    const fs::path file = session().configuration.downloadDirectory / ("morvane-download-" + std::to_string(++files));
    writeFile(file, bytes);
    downloader().didBeginFile(task(), file, "\"v1\"");
    return file;
  }
  // The session's side of a whole transfer into `file`, which it then removes.
  void finish(const fs::path& file, const std::string& bytes) {
    writeFile(file, bytes);
    downloader().didWriteData(task(), bytes.size(), bytes.size(), bytes.size());
    downloader().didFinishDownloadingTo(task(), file, digestOf(bytes));
    ::unlink(file.c_str());
    downloader().didComplete(task(), {});
    queue->drain();
  }
  void keep(const std::string& bytes, bool whole) {
    fs::create_directories(cacheFolder);
    writeFile(cacheFolder / "download.zip", bytes);
    writeFile(cacheFolder / "download.record",
              "morvane-installer-cache 1\nurl " + testProduct().downloadBase + "MORVANE-2.0.1-mac.zip\nsha512 " +
                  digestOf(kArchive) + "\nsize " + std::to_string(kArchive.size()) + "\nvalidator \"v1\"\nwhole " +
                  (whole ? "1" : "0") + "\n");
  }

  const test_support::TemporaryFolder folder{"morvane-controller-cache-test-"};
  const fs::path temp = folder.path();
  const fs::path cacheFolder = temp / "home" / "Library" / "Caches" / "com.morvane.installer";
  std::shared_ptr<platform::ManualMainQueue> queue = std::make_shared<platform::ManualMainQueue>();
  std::shared_ptr<test_support::FakeDataSession> data;
  test_support::FakeDownloadSessions downloads;
  test_support::FakeTools tools;
  std::unique_ptr<test_support::RecordingView> view;
  std::shared_ptr<InstallerController> controller;
  int files = 0;
};

// Escape at 60 %: the program ends; the next launch goes on from the bytes
// written, with the validator the server gave, and installs.
TEST_F(ControllerCacheTest, ADownloadEndedByTheUserGoesOnAtTheNextLaunch) {
  launch();
  controller->primaryAction();
  noBlockmap();
  EXPECT_EQ(session().configuration.downloadDirectory, cacheFolder);
  const fs::path file = beginFile(kArchive.substr(0, 20));
  controller->cancel();
  EXPECT_EQ(static_cast<test_support::FakeTask&>(task()).cancelled, 1);
  ::unlink(file.c_str());  // the session removes its own name of the file
  controller.reset();

  launch();
  controller->primaryAction();
  noBlockmap();
  ASSERT_EQ(session().resumedFrom.size(), 1u);
  ASSERT_TRUE(session().resumedFrom[0]);
  const platform::DownloadResumeData& from = *session().resumedFrom[0];
  EXPECT_EQ(from.url, testProduct().downloadBase + "MORVANE-2.0.1-mac.zip");
  EXPECT_EQ(from.length, 20);
  EXPECT_EQ(from.validator, "\"v1\"");
  EXPECT_EQ(from.file.parent_path(), cacheFolder);
  EXPECT_EQ(readFile(from.file), kArchive.substr(0, 20));
  EXPECT_EQ(session().maximumLengths[0], static_cast<std::int64_t>(kArchive.size()));

  finish(from.file, kArchive);
  EXPECT_EQ(view->status, messages::finishedStatus) << view->detail;
  // The archive installed is kept for the next update, and nothing else.
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(cacheFolder)) kept.push_back(entry.path().filename().string());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"installed.record", "installed.zip"}));
  EXPECT_EQ(readFile(cacheFolder / "installed.zip"), kArchive);
}

TEST_F(ControllerCacheTest, AWholeDownloadKeptIsNotFetchedAgain) {
  keep(kArchive, true);
  launch();
  controller->primaryAction();
  ASSERT_TRUE(queue->runUntil([&] { return view->status == messages::finishedStatus; }, 10s)) << view->status;
  EXPECT_TRUE(downloads.made.empty()) << "no transfer at all";
  EXPECT_TRUE(view->alerts.empty());
}

// A kept file that does not check is removed and fetched again once, whole,
// without a failure shown; a fetch that does not check either is shown as
// any download that does not.
struct NotCheckingCase {
  std::string name;
  bool whole;  // a whole file kept, or a part that ends in another file
};

class KeptFileNotCheckingTest : public ControllerCacheTest, public ::testing::WithParamInterface<NotCheckingCase> {};

TEST_P(KeptFileNotCheckingTest, IsFetchedAgainOnceWhole) {
  keep(GetParam().whole ? kOtherArchive : kOtherArchive.substr(0, 10), GetParam().whole);
  launch();
  controller->primaryAction();
  if (GetParam().whole) {
    ASSERT_TRUE(queue->runUntil([&] { return !downloads.made.empty(); }, 10s));
    noBlockmap();
  } else {
    noBlockmap();
    ASSERT_EQ(downloads.made.size(), 2u);
    ASSERT_TRUE(session().resumedFrom.size() == 1 && session().resumedFrom[0]);
    finish(session().resumedFrom[0]->file, kOtherArchive);  // ends in another digest
  }
  ASSERT_TRUE(session().resumedFrom.empty()) << "from the first byte";
  EXPECT_TRUE(view->status.starts_with(messages::downloading("2.0.1"))) << view->status;
  EXPECT_TRUE(view->alerts.empty());
  EXPECT_FALSE(fs::exists(cacheFolder / "download.record")) << "what did not check is gone";

  const std::size_t sessions = downloads.made.size();
  finish(beginFile(""), kOtherArchive);  // the whole download does not check either
  EXPECT_EQ(downloads.made.size(), sessions) << "no further download";
  EXPECT_EQ(view->status, messages::notFinished);
  ASSERT_EQ(view->alerts.size(), 1u);
  EXPECT_FALSE(fs::exists(cacheFolder / "download.zip"));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptFileNotCheckingTest,
                         ::testing::Values(NotCheckingCase{"a whole file of another digest", true},
                                           NotCheckingCase{"a part that ends in another digest", false}),
                         [](const auto& info) { return info.param.whole ? "Whole" : "Part"; });

// A refused administrator prompt keeps the download: the next press (or
// launch) installs from it without a transfer.
TEST_F(ControllerCacheTest, ARefusedInstallKeepsTheDownload) {
  tools.privilegedRun = {1, "0:43: execution error: User canceled. (-128)\n"};
  launch();
  controller->primaryAction();
  noBlockmap();
  finish(beginFile(""), kArchive);
  ASSERT_EQ(view->status, messages::cancelledStatus);
  EXPECT_EQ(readFile(cacheFolder / "download.zip"), kArchive);
  EXPECT_FALSE(fs::exists(cacheFolder / "installed.zip"));

  tools.privilegedRun = {0, ""};
  controller.reset();
  launch();
  controller->primaryAction();
  ASSERT_TRUE(queue->runUntil([&] { return view->status == messages::finishedStatus; }, 10s)) << view->status;
  EXPECT_TRUE(downloads.made.empty());
  EXPECT_EQ(readFile(cacheFolder / "installed.zip"), kArchive);
}

}  // namespace
}  // namespace morvane
