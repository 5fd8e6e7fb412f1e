#include "installer/installer_controller.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <algorithm>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <tuple>

#include "checks/app_checks.h"
#include "installer/messages.h"
#include "privileged/install_script.h"
#include "platform/digest.h"
#include "platform/user.h"
#include "support/case_name.h"
#include "support/fake_sessions.h"
#include "support/fake_tools.h"
#include "support/files.h"
#include "support/recording_view.h"
#include "support/test_product.h"
#include "support/work_folder_name.h"

namespace morvane {
namespace {

using test_support::FakeDataSession;
using test_support::FakeDownloadSessions;
using test_support::FakeTools;
using test_support::RecordingView;

// A release without digest or size; tests append those lines, indented by four blanks to belong to
// the same file entry. Used alone it can be offered, but its archive cannot pass verification.
const std::string kManifestHead = "version: 2.0.1\nfiles:\n  - url: MORVANE-2.0.1-mac.zip\n";

class ControllerTest : public ::testing::Test {
 public:
  // PartIsRemovedWhenNoLongerOfUse calls this again by hand to get a new controller over the same
  // view and fakes, so it has to work when temp/tmp exists already; create_directories accepts
  // that.
  void SetUp() override {
    std::filesystem::create_directories(temp / "tmp");
    controller = InstallerController::create(
        view, {queue, data, downloads.factory(), tools.runner(), temp / "tmp", testProduct()});
  }

  // Launch, then the manifest reply.
  void offer(const std::string& manifest) {
    controller->fetchMetadata();
    data->reply(std::nullopt, manifest);
    queue->drain();
  }
  std::string archiveBytes() const { return tools.archiveBytes(); }
  std::string digestOf(const std::string& bytes) {
    const auto file = temp / "digest-input";
    std::ofstream(file, std::ios::binary) << bytes;
    return *platform::sha512Base64(file);
  }
  std::string goodManifest() {
    return kManifestHead + "    sha512: " + digestOf(archiveBytes()) + "\n    size: 94371840\n";
  }
  test_support::FakeDownloadSession& session() { return *downloads.made.back(); }
  platform::DownloadTask& task() { return *session().tasks.back(); }
  // What the session reports to: the controller's archive download.
  platform::DownloadDelegate& downloader() {
    const auto delegate = session().delegate.lock();
    EXPECT_TRUE(delegate);
    return *delegate;
  }
  // The session's side of a download that delivered `bytes` without error,
  // with the digest it took of them (or, to tell the two apart, of others).
  void deliver(const std::string& bytes, std::optional<std::string> digestTakenOf = std::nullopt) {
    const auto location = temp / "session-file";
    std::ofstream(location, std::ios::binary) << bytes;
    downloader().didWriteData(task(), bytes.size(), bytes.size(), bytes.size());
    downloader().didFinishDownloadingTo(task(), location, digestOf(digestTakenOf.value_or(bytes)));
    downloader().didComplete(task(), {});
    queue->drain();
  }
  std::vector<std::filesystem::path> entries(const std::string& prefix) { return entries(prefix, temp / "tmp"); }
  std::vector<std::filesystem::path> entries(const std::string& prefix, const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
  }
  // The archive that the one download folder keeps.
  std::optional<std::filesystem::path> keptArchive(const std::filesystem::path& folder) {
    const auto downloads = entries("morvane-installer-", folder);
    if (downloads.size() != 1) return std::nullopt;
    for (const auto& entry : std::filesystem::directory_iterator(downloads[0])) return entry.path();
    return std::nullopt;
  }
  std::optional<std::filesystem::path> keptArchive() { return keptArchive(temp / "tmp"); }
  void expectFailed(const std::string& message) {
    EXPECT_EQ(view.status, messages::notFinished);
    EXPECT_EQ(view.detail, message);
    ASSERT_FALSE(view.alerts.empty());
    EXPECT_EQ(view.alerts.back(), (test_support::Alert{messages::notFinished, message}));
    EXPECT_EQ(view.buttonTitle, messages::retry);
    EXPECT_TRUE(view.buttonEnabled);
    EXPECT_EQ(view.buttonAction, ButtonAction::primaryAction);
    EXPECT_FALSE(view.spinnerRunning);
    EXPECT_FALSE(controller->isWorking());
  }

  // The order of these members matters. temp is set from folder, so folder comes first.
  // Destruction runs backwards: the controller goes while its view, queue and tools still exist,
  // and the temporary folder is the last to go.
  const test_support::TemporaryFolder folder{"morvane-controller-test-"};
  const std::filesystem::path temp = folder.path();
  RecordingView view;
  std::shared_ptr<platform::ManualMainQueue> queue = std::make_shared<platform::ManualMainQueue>();
  std::shared_ptr<FakeDataSession> data = std::make_shared<FakeDataSession>();
  FakeDownloadSessions downloads;
  FakeTools tools;
  std::shared_ptr<InstallerController> controller;
  std::string manifestOverride;  // served instead of goodManifest() when set
};

TEST_F(ControllerTest, ConstructionShowsPreparing) {
  EXPECT_EQ(view.status, messages::preparing);
  EXPECT_EQ(view.detail, messages::initialDetail);
  EXPECT_EQ(view.buttonTitle, messages::install);
  EXPECT_TRUE(view.buttonEnabled);
  EXPECT_EQ(view.buttonAction, ButtonAction::primaryAction);
  EXPECT_FALSE(view.progressVisible);
  EXPECT_EQ(view.progressValue, 0);
  EXPECT_FALSE(view.spinnerRunning);
  EXPECT_FALSE(controller->isWorking());
}

TEST_F(ControllerTest, FetchingRequestsTheManifestAndIsBusy) {
  controller->fetchMetadata();
  EXPECT_EQ(view.status, messages::fetching);
  EXPECT_EQ(view.buttonTitle, messages::install);
  EXPECT_FALSE(view.buttonEnabled);
  EXPECT_TRUE(view.spinnerRunning);
  EXPECT_EQ(view.detail, messages::initialDetail);
  ASSERT_EQ(data->requests.size(), 1u);
  EXPECT_EQ(data->requests[0].request.url, testProduct().metadataURL);
  EXPECT_EQ(data->requests[0].request.timeoutInterval, 60);
  EXPECT_EQ(data->requests[0].request.cachePolicy,
            platform::CachePolicy::reloadIgnoringLocalAndRemoteCacheData);
  // 64 * 1024 * 1024 is 67108864 bytes. A longer body ends the request with
  // dataLengthExceedsMaximum, which FetchFailureTest expects to be shown as an invalid manifest
  // and not as a failed transfer.
  EXPECT_EQ(data->requests[0].request.maximumBodyLength, 64 * 1024 * 1024);
  EXPECT_EQ(data->requests[0].task->resumed, 1);
  controller->primaryAction();  // ignored while working
  EXPECT_EQ(data->requests.size(), 1u);
  EXPECT_TRUE(downloads.made.empty());
}

struct OfferCase {
  const char* name;
  std::map<std::string, std::string> installed;
  // Goes behind the file entry as it stands. Empty leaves the size out, which is not the same as
  // "size: 0": without a size the detail shows the name alone.
  std::string sizeLine;
  std::string status, detail, button;
  std::string manifestVersion = "2.0.1";
};
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class OfferTest : public ControllerTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(OfferTest, ComparesInstalledVersion) {
  const OfferCase& c = GetParam();
  tools.plist = c.installed;
  offer("version: " + c.manifestVersion + "\nfiles:\n  - url: MORVANE-2.0.1-mac.zip\n" + c.sizeLine);
  EXPECT_EQ(view.status, c.status);
  EXPECT_EQ(view.detail, c.detail);
  EXPECT_EQ(view.buttonTitle, c.button);
  EXPECT_TRUE(view.buttonEnabled);
  EXPECT_FALSE(view.spinnerRunning);
  EXPECT_EQ(view.buttonAction, ButtonAction::primaryAction);
  EXPECT_TRUE(view.alerts.empty());
  ASSERT_TRUE(controller->state().release);
  EXPECT_EQ(controller->state().release->version, c.manifestVersion);
}

const std::string kCurrentKey = "/Applications/MORVANE.app:CFBundleShortVersionString";
const std::string kLegacyKey = "/Applications/Morvane Desktop.app:CFBundleShortVersionString";

INSTANTIATE_TEST_SUITE_P(
    Cases, OfferTest,
    ::testing::Values(
        OfferCase{"not installed", {}, "    size: 94371840\n", std::string(messages::latestVersionPrefix) + "2.0.1",
                  "MORVANE-2.0.1-mac.zip" + messages::sizeSuffix(94371840), messages::install},
        OfferCase{"not installed, no size", {}, "", std::string(messages::latestVersionPrefix) + "2.0.1",
                  "MORVANE-2.0.1-mac.zip", messages::install},
        OfferCase{"same version",
                  {{kCurrentKey, "2.0.1"}},
                  "    size: 94371840\n",
                  std::string(messages::installedPrefix) + "2.0.1",
                  messages::reinstallNote,
                  messages::reinstall},
        OfferCase{"older installed", {{kCurrentKey, "1.9.0"}}, "    size: 524288\n",
                  messages::updateAvailable("1.9.0", "2.0.1"),
                  "MORVANE-2.0.1-mac.zip" + messages::sizeSuffix(524288), messages::update},
        OfferCase{"newer installed is offered the update too", {{kCurrentKey, "3.0"}}, "    size: 0\n",
                  messages::updateAvailable("3.0", "2.0.1"), "MORVANE-2.0.1-mac.zip" + messages::sizeSuffix(0),
                  messages::update},
        OfferCase{"legacy copy read when the current one lacks the key",
                  {{kLegacyKey, "1.2.0"}},
                  "",
                  messages::updateAvailable("1.2.0", "2.0.1"),
                  "MORVANE-2.0.1-mac.zip",
                  messages::update},
        OfferCase{"current copy wins over the legacy one",
                  {{kCurrentKey, "2.0.1"}, {kLegacyKey, "1.0"}},
                  "",
                  std::string(messages::installedPrefix) + "2.0.1",
                  messages::reinstallNote,
                  messages::reinstall},
        // U+00E9 in the manifest; e followed by U+0301 in the installed Info.plist.
        OfferCase{"installed version decomposed, the manifest's composed",
                  {{kCurrentKey, "2.0.1-e\xCC\x81"}},
                  "",
                  std::string(messages::installedPrefix) + "2.0.1-\xC3\xA9",
                  messages::reinstallNote,
                  messages::reinstall,
                  "2.0.1-\xC3\xA9"}),
    test_support::CaseName{});

struct FetchFailureCase {
  const char* name;
  // Error and body are independent here, so that a row can give both (the error wins) or neither
  // (no body, read as an invalid manifest).
  std::optional<platform::Error> error;
  std::optional<std::string> body;
  std::string message;
};
void PrintTo(const FetchFailureCase& c, std::ostream* os) { *os << c.name; }
class FetchFailureTest : public ControllerTest, public ::testing::WithParamInterface<FetchFailureCase> {};

TEST_P(FetchFailureTest, FailsAndRetriesTheFetch) {
  const FetchFailureCase& c = GetParam();
  controller->fetchMetadata();
  data->reply(c.error, c.body);
  queue->drain();
  expectFailed(c.message);
  // A failed first fetch leaves no release, and that decides what the button does next: fetch
  // again here, download again in DownloadErrorFailsAndRetryDownloadsAgain.
  EXPECT_FALSE(controller->state().release);

  controller->primaryAction();  // "重试" without a release fetches again
  EXPECT_EQ(data->requests.size(), 2u);
  EXPECT_EQ(view.status, messages::fetching);
  EXPECT_EQ(view.buttonTitle, messages::install);
  EXPECT_EQ(view.detail, c.message);  // still shown while the new request runs
  EXPECT_TRUE(downloads.made.empty());
}

const platform::Error kHostError = platform::urlError(platform::UrlErrorCode::cannotFindHost);

// Only kHostError is shown as a failed fetch. The other answers, from no body to the byte FF,
// which UTF-8 never contains, read as one thing to the user: the manifest is invalid. The length
// error belongs to them, though it arrives as an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchFailureTest,
    ::testing::Values(
        FetchFailureCase{"transport error", kHostError, std::nullopt, messages::fetchFailed(kHostError)},
        FetchFailureCase{"error wins over bytes", kHostError, kManifestHead, messages::fetchFailed(kHostError)},
        FetchFailureCase{"no body", std::nullopt, std::nullopt, messages::manifestInvalid},
        FetchFailureCase{"body longer than a manifest can be",
                         platform::urlError(platform::UrlErrorCode::dataLengthExceedsMaximum), std::nullopt,
                         messages::manifestInvalid},
        FetchFailureCase{"empty body", std::nullopt, "", messages::manifestInvalid},
        FetchFailureCase{"404 page", std::nullopt, "<html><h1>404 Not Found</h1></html>",
                         messages::manifestInvalid},
        FetchFailureCase{"not UTF-8", std::nullopt, "version: 1\n- url: \xFF.zip\n",
                         messages::manifestInvalid}),
    test_support::CaseName{});

TEST_F(ControllerTest, DownloadingShowsProgress) {
  offer(goodManifest());
  controller->primaryAction();
  EXPECT_TRUE(controller->isWorking());
  EXPECT_FALSE(view.buttonEnabled);
  EXPECT_EQ(view.buttonTitle, messages::install);
  EXPECT_TRUE(view.spinnerRunning);
  EXPECT_TRUE(view.progressVisible);
  EXPECT_EQ(view.progressValue, 0);
  EXPECT_EQ(view.status, messages::downloading("2.0.1"));
  EXPECT_EQ(view.detail, "MORVANE-2.0.1-mac.zip");
  ASSERT_EQ(downloads.made.size(), 1u);
  EXPECT_EQ(session().configuration.timeoutIntervalForRequest, 60);
  EXPECT_EQ(session().configuration.timeoutIntervalForResource, 1800);
  ASSERT_EQ(session().tasks.size(), 1u);
  EXPECT_EQ(session().tasks[0]->originalRequestURL(), testProduct().downloadBase + "MORVANE-2.0.1-mac.zip");
  EXPECT_EQ(session().tasks[0]->resumed, 1);

  // The numbers are the bytes of this write, the total so far and the expected total. 5242880 of
  // 94371840 is 5 MiB of 90 MiB, so the bar goes to about 5.56. The report is only posted; the
  // view changes in drain().
  downloader().didWriteData(task(), 1, 5242880, 94371840);
  queue->drain();
  EXPECT_EQ(view.status, messages::downloadProgress("2.0.1", 5242880, 94371840));
  EXPECT_DOUBLE_EQ(view.progressValue, 5242880.0 / 94371840.0 * 100.0);

  downloader().didWriteData(task(), 1, 10, 0);   // no length: nothing is handed on
  downloader().didWriteData(task(), 1, 10, -1);
  EXPECT_EQ(queue->pending(), 0u);

  downloader().didWriteData(task(), 1, 150, 100);  // above the total passes unchanged
  queue->drain();
  EXPECT_DOUBLE_EQ(view.progressValue, 150.0);
  // Amounts this small show the same text as 0 of 0, which is why deliver() with its 24 bytes
  // leads to downloadProgress("2.0.1", 0, 0) in WholeRoadToFinished as well.
  EXPECT_EQ(view.status, messages::downloadProgress("2.0.1", 0, 0));

  controller->primaryAction();  // ignored while working
  EXPECT_EQ(downloads.made.size(), 1u);
}

TEST_F(ControllerTest, FinishedDownloadIsMovedIntoItsOwnDirectory) {
  offer(goodManifest());
  controller->primaryAction();
  const auto location = temp / "session-file";
  std::ofstream(location, std::ios::binary) << archiveBytes();
  downloader().didFinishDownloadingTo(task(), location, digestOf(archiveBytes()));
  EXPECT_EQ(view.status, messages::downloading("2.0.1"));  // the controller goes on with the result only
  downloader().didComplete(task(), {});
  queue->drain();
  EXPECT_EQ(view.status, messages::finishedStatus) << view.detail;
  const auto kept = keptArchive();
  ASSERT_TRUE(kept);
  const auto file = *kept;
  EXPECT_EQ(file.filename(), "MORVANE-2.0.1-mac.zip");
  const std::string dir = file.parent_path().filename().string();
  // The prefix has 18 characters and 36 more follow, 54 in all. These give each download a folder
  // of its own, so that a retry does not meet the file of the same name from an earlier one.
  ASSERT_EQ(dir.size(), std::string("morvane-installer-").size() + 36);
  EXPECT_EQ(dir.rfind("morvane-installer-", 0), 0u);
  EXPECT_EQ(file.parent_path().parent_path(), temp / "tmp");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(location));
}

TEST_F(ControllerTest, DownloadErrorFailsAndRetryDownloadsAgain) {
  offer(goodManifest());
  controller->primaryAction();
  downloader().didWriteData(task(), 1, 50, 100);
  downloader().didComplete(task(), platform::urlError(platform::UrlErrorCode::timedOut));
  queue->drain();
  expectFailed(messages::downloadFailed(platform::urlError(platform::UrlErrorCode::timedOut)));
  EXPECT_FALSE(view.progressVisible);
  // The value stays at 50 behind the hidden bar; it is the next download that sets it back to 0.
  EXPECT_EQ(view.progressValue, 50);

  controller->primaryAction();  // with a release, "重试" downloads again
  EXPECT_EQ(downloads.made.size(), 2u);
  EXPECT_EQ(data->requests.size(), 1u);
  EXPECT_TRUE(view.progressVisible);
  EXPECT_EQ(view.progressValue, 0);
}

// The session's side of a transfer cut by the network that left `bytes`.
TEST_F(ControllerTest, RetryAfterACutGoesOnFromThePartInAPrivateFolder) {
  offer(goodManifest());
  controller->primaryAction();
  const std::string url = task().originalRequestURL().value();
  const auto location = temp / "session-part";
  test_support::writeFile(location, "PK\x03\x04 pre");
  downloader().didWriteData(task(), 8, 8, 100);
  // URL, file, length and a tag: "PK\x03\x04 pre" is 4 + 4 = 8 bytes. This call comes before
  // didComplete, so the part is already kept when the error arrives. The session's own file is
  // moved, not copied, into a new download folder.
  downloader().didKeepPartialDownload(task(), {url, location, 8, "\"v1\""});
  downloader().didComplete(task(), platform::urlError(platform::UrlErrorCode::networkConnectionLost));
  queue->drain();
  expectFailed(messages::downloadFailed(platform::urlError(platform::UrlErrorCode::networkConnectionLost)));
  EXPECT_FALSE(std::filesystem::exists(location));
  const auto parts = entries("morvane-installer-");
  ASSERT_EQ(parts.size(), 1u);
  struct stat status {};
  ASSERT_EQ(::stat(parts[0].c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  const auto part = parts[0] / "download.part";
  EXPECT_EQ(test_support::readFile(part), "PK\x03\x04 pre");

  controller->primaryAction();  // "重试": the same URL, from the part
  EXPECT_EQ(data->requests.size(), 1u);
  ASSERT_EQ(downloads.made.size(), 2u);
  ASSERT_EQ(session().resumedFrom.size(), 1u);
  ASSERT_TRUE(session().resumedFrom[0]);
  // The path is now that of the kept part; URL, length and tag come back as the session gave them.
  EXPECT_EQ(*session().resumedFrom[0], (platform::DownloadResumeData{url, part, 8, "\"v1\""}));
  EXPECT_EQ(session().maximumLengths[0], 94371840);

  // The session makes the part its file and hands it over whole.
  test_support::writeFile(part, archiveBytes());
  downloader().didWriteData(task(), 20, archiveBytes().size(), archiveBytes().size());
  downloader().didFinishDownloadingTo(task(), part, digestOf(archiveBytes()));
  downloader().didComplete(task(), {});
  queue->drain();
  EXPECT_EQ(view.status, messages::finishedStatus) << view.detail;
  EXPECT_FALSE(std::filesystem::exists(parts[0])) << "the part's folder goes once the file is kept elsewhere";
}

// A part is removed when it can no longer serve: a manifest with another
// archive, or the end of the program (the controller goes).
TEST_F(ControllerTest, PartIsRemovedWhenNoLongerOfUse) {
  for (const bool newRelease : {true, false}) {
    SCOPED_TRACE(newRelease ? "another archive" : "the controller goes");
    offer(goodManifest());
    controller->primaryAction();
    const auto location = temp / "session-part";
    test_support::writeFile(location, "part");
    downloader().didKeepPartialDownload(task(), {task().originalRequestURL().value(), location, 4, "\"v1\""});
    downloader().didComplete(task(), platform::urlError(platform::UrlErrorCode::networkConnectionLost));
    queue->drain();
    ASSERT_EQ(entries("morvane-installer-").size(), 1u);
    if (newRelease) {
      // This fetch alone must remove the part, without a press of the button: its URL is no longer
      // the one a download would ask for.
      offer("version: 2.0.2\nfiles:\n  - url: MORVANE-2.0.2-mac.zip\n");
    } else {
      // The fixture holds the only lasting reference, so reset() destroys the controller, and the
      // part's folder has to go with it. SetUp() then gives the fixture a controller again.
      controller.reset();
      SetUp();
    }
    EXPECT_TRUE(entries("morvane-installer-").empty());
  }
}

// After the archive failed its verification the manifest may have changed:
// "重试" asks for it again. The same release downloads again at once;
// another is offered, as after a first fetch.
struct RefetchCase {
  const char* name;
  // Picks between two ways to the same message: the session stops a body longer than announced, or
  // a whole body arrives with a digest that does not match.
  bool sizeOverTheBound;  // else another digest
  bool manifestChanged;
};
void PrintTo(const RefetchCase& c, std::ostream* os) { *os << c.name; }
class RefetchTest : public ControllerTest, public ::testing::WithParamInterface<RefetchCase> {};

TEST_P(RefetchTest, RetryAfterAFailedVerificationAsksForTheManifestAgain) {
  const RefetchCase& c = GetParam();
  offer(goodManifest());
  controller->primaryAction();
  if (c.sizeOverTheBound) {
    downloader().didComplete(task(), platform::urlError(platform::UrlErrorCode::dataLengthExceedsMaximum));
    queue->drain();
  } else {
    // These bytes and their digest agree with each other but not with the digest in
    // goodManifest(), as when the server already holds a newer archive.
    deliver("republished archive");
  }
  expectFailed(messages::downloadIncomplete);

  controller->primaryAction();
  ASSERT_EQ(data->requests.size(), 2u) << "the manifest is asked for again";
  EXPECT_EQ(controller->state().phase, Phase::fetching);
  EXPECT_EQ(view.status, messages::fetching);
  EXPECT_EQ(downloads.made.size(), 1u);

  // Describes the very bytes delivered above: "republished archive" is 11 + 1 + 7 = 19 bytes long.
  const std::string republished = "version: 2.0.2\nfiles:\n  - url: MORVANE-2.0.2-mac.zip\n    sha512: " +
                                  digestOf("republished archive") + "\n    size: 19\n";
  data->reply(std::nullopt, c.manifestChanged ? republished : goodManifest());
  queue->drain();
  if (!c.manifestChanged) {
    // No press lies between the reply and this download: the user already asked for this release
    // with the retry.
    EXPECT_EQ(controller->state().phase, Phase::downloading);
    ASSERT_EQ(downloads.made.size(), 2u);
    EXPECT_EQ(task().originalRequestURL(), "https://updates.morvane.example/updates/MORVANE-2.0.1-mac.zip");
    deliver(archiveBytes());
    EXPECT_EQ(view.status, messages::finishedStatus) << view.detail;
    return;
  }
  EXPECT_EQ(controller->state().phase, Phase::offered);
  EXPECT_EQ(view.status, std::string(messages::latestVersionPrefix) + "2.0.2");
  EXPECT_EQ(view.detail, "MORVANE-2.0.2-mac.zip" + messages::sizeSuffix(0));
  EXPECT_EQ(view.buttonTitle, messages::install);
  EXPECT_EQ(downloads.made.size(), 1u) << "nothing downloads before the press";
  controller->primaryAction();
  ASSERT_EQ(downloads.made.size(), 2u);
  EXPECT_EQ(task().originalRequestURL(), "https://updates.morvane.example/updates/MORVANE-2.0.2-mac.zip");
  EXPECT_EQ(session().maximumLengths[0], 19);
}

// The rows are the four combinations of the two flags, to show that the kind of verification
// failure has no influence on what the retry does.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefetchTest,
    ::testing::Values(RefetchCase{"another_digest_same_manifest", false, false},
                      RefetchCase{"another_digest_new_manifest", false, true},
                      RefetchCase{"size_over_the_bound_same_manifest", true, false},
                      RefetchCase{"size_over_the_bound_new_manifest", true, true}),
    test_support::CaseName{});

// A retry after the fetch failed during such a refetch asks again.
TEST_F(ControllerTest, FailedRefetchIsAskedForAgain) {
  offer(goodManifest());
  controller->primaryAction();
  deliver("republished archive");
  controller->primaryAction();
  data->reply(platform::urlError(platform::UrlErrorCode::cannotConnectToHost), std::nullopt);
  queue->drain();
  EXPECT_EQ(controller->state().phase, Phase::failed);
  controller->primaryAction();
  // The offer was request 1, the refetch after the wrong digest 2, and this press makes 3. The
  // failed fetch does not bring the old release back into use: its archive is not downloaded a
  // second time.
  EXPECT_EQ(data->requests.size(), 3u);
  EXPECT_EQ(downloads.made.size(), 1u);
}

TEST_F(ControllerTest, DownloadWithoutKeptFileIsIncomplete) {
  offer(goodManifest());
  // A temporary "directory" that is a file: the download directory cannot be made.
  std::filesystem::remove_all(temp / "tmp");
  std::ofstream(temp / "tmp") << "not a directory";
  controller->primaryAction();
  const auto location = temp / "session-file";
  std::ofstream(location) << "data";
  // Keeping the file fails inside this call, and the session does not learn of it: didComplete
  // below still reports no error. The controller has to notice by itself that it holds no file,
  // and shows that as an incomplete download.
  downloader().didFinishDownloadingTo(task(), location, digestOf("data"));
  downloader().didComplete(task(), {});
  queue->drain();
  expectFailed(messages::downloadIncomplete);
  EXPECT_FALSE(view.progressVisible);
}

// The download stops at the release's announced size; a longer body reads
// as the wrong file. Without a size it is not bounded.
TEST_F(ControllerTest, DownloadIsBoundedByTheAnnouncedSize) {
  offer(goodManifest());
  controller->primaryAction();
  ASSERT_EQ(session().maximumLengths.size(), 1u);
  EXPECT_EQ(session().maximumLengths[0], 94371840);
  // Unlike timedOut or a lost connection, this error is not shown as a failed download: the
  // controller turns it into downloadIncomplete. Nothing was kept, so no folder may be left
  // either.
  downloader().didComplete(task(), platform::urlError(platform::UrlErrorCode::dataLengthExceedsMaximum));
  queue->drain();
  expectFailed(messages::downloadIncomplete);
  EXPECT_TRUE(entries("morvane-installer-").empty());

  offer(kManifestHead + "    sha512: " + digestOf(archiveBytes()) + "\n");
  controller->primaryAction();
  // session() is the second download's session by now, so the list has one entry, and that entry
  // has no bound.
  EXPECT_EQ(session().maximumLengths, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
}

// Verification compares the manifest's digest with the one the session took
// as the bytes were written; the kept file is not read again.
struct DigestSourceCase {
  const char* name;
  std::string fileBytes;
  std::string digestTakenOf;
  bool installs;
};
void PrintTo(const DigestSourceCase& c, std::ostream* os) { *os << c.name; }
class DigestSourceTest : public ControllerTest, public ::testing::WithParamInterface<DigestSourceCase> {};

TEST_P(DigestSourceTest, TheDigestTakenWhileDownloadingDecides) {
  const DigestSourceCase& c = GetParam();
  offer(goodManifest());
  controller->primaryAction();
  deliver(c.fileBytes, c.digestTakenOf);
  if (c.installs) {
    EXPECT_EQ(view.status, messages::finishedStatus) << view.detail;
  } else {
    expectFailed(messages::downloadIncomplete);
    // Staging begins only after the digest has matched, so a refusal leaves no stage folder.
    EXPECT_TRUE(entries("morvane-stage-").empty());
  }
}

const std::string kArchiveBytes = test_support::FakeTools().archiveBytes();
// Other bytes of the same members, as zipinfo lists them.
const std::string kChangedArchiveBytes = [] {
  auto entries = test_support::FakeTools().archiveEntries;
  entries.front().mode = 040700;
  return test_support::zipOf(entries);
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, DigestSourceTest,
    ::testing::Values(DigestSourceCase{"both_match", kArchiveBytes, kArchiveBytes, true},
                      DigestSourceCase{"taken_of_other_bytes", kArchiveBytes, "other bytes", false},
                      DigestSourceCase{"file_changed_after_the_download", kChangedArchiveBytes, kArchiveBytes, true}),
    test_support::CaseName{});

// A file the download folder cannot take leaves no empty folder behind.
TEST_F(ControllerTest, FileThatCannotBeKeptLeavesNoFolder) {
  offer(goodManifest());
  controller->primaryAction();
  downloader().didFinishDownloadingTo(task(), temp / "no-such-session-file", digestOf(archiveBytes()));
  downloader().didComplete(task(), {});
  queue->drain();
  expectFailed(messages::downloadIncomplete);
  EXPECT_TRUE(entries("morvane-installer-").empty());
}

// A name longer than the file system takes (255 bytes here) is kept
// shortened, with its ".zip", and the release installs.
TEST_F(ControllerTest, ArchiveNameTooLongForTheFileSystemStillInstalls) {
  // 296 + 4 = 300 bytes. With ".zip" kept, 255 - 4 = 251 bytes of the stem remain, so the test
  // needs a temporary folder on a file system that takes names of up to 255 bytes.
  const std::string longName = std::string(296, 'M') + ".zip";
  offer("version: 2.0.1\nfiles:\n  - url: " + longName + "\n    sha512: " + digestOf(archiveBytes()) + "\n");
  controller->primaryAction();
  deliver(archiveBytes());
  EXPECT_EQ(view.status, messages::finishedStatus) << view.detail;
  const auto archive = keptArchive();
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->filename().string(), std::string(251, 'M') + ".zip");
  EXPECT_EQ(entries("morvane-installer-").size(), 1u);
}

// A temporary folder whose parents do not exist yet: they are made, and the
// download and stage folders in it are private as ever.
TEST_F(ControllerTest, TemporaryFolderWithMissingParents) {
  const auto missing = temp / "tmp" / "not" / "made";
  controller = InstallerController::create(
      view, {queue, data, downloads.factory(), tools.runner(), missing, testProduct()});
  offer(goodManifest());
  controller->primaryAction();
  deliver(archiveBytes());
  EXPECT_EQ(view.status, messages::finishedStatus) << view.detail;
  EXPECT_TRUE(keptArchive(missing));
  std::size_t privateFolders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(missing)) {
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link would not pass for the folder it points
    // to. The mask 07777 takes in the setuid, setgid and sticky bits, which must be clear too.
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << entry.path();
    ++privateFolders;
  }
  EXPECT_EQ(privateFolders, 2u);  // the download's and the stage's
}

// A release whose manifest asks for a newer Darwin release than this Mac's
// is shown with what it needs; nothing downloads, the button cannot start
// anything, and 取消 closes.
TEST_F(ControllerTest, AReleaseForANewerSystemIsShownButNeverDownloaded) {
  tools.plist = {{kLegacyKey, "1.0.0"}};
  tools.darwinRelease = {0, "22.6.0\n"};
  tools.macOSVersion = {0, "13.6\n"};
  offer(goodManifest() + "minimumSystemVersion: 23.0.0\n");
  EXPECT_EQ(controller->state().phase, Phase::unsupported);
  EXPECT_EQ(view.status, std::string(messages::latestVersionPrefix) + "2.0.1");
  EXPECT_EQ(view.detail, messages::systemTooOld("14", "13.6"));
  EXPECT_EQ(view.buttonTitle, messages::update);
  EXPECT_FALSE(view.buttonEnabled);
  EXPECT_FALSE(view.spinnerRunning);
  EXPECT_FALSE(view.progressVisible);
  EXPECT_TRUE(view.alerts.empty());
  EXPECT_EQ(tools.toolsCalled(),
            (std::vector<std::string>{FakeTools::plistBuddy, FakeTools::plistBuddy, FakeTools::sysctl, FakeTools::swVers}));

  controller->primaryAction();
  queue->drain();
  EXPECT_EQ(controller->state().phase, Phase::unsupported);
  EXPECT_TRUE(downloads.made.empty());
  EXPECT_EQ(data->requests.size(), 1u);
  controller->cancel();
  EXPECT_TRUE(view.terminated);
}

// This Mac's release at the minimum: the release is offered as any other.
TEST_F(ControllerTest, AReleaseForThisSystemIsOffered) {
  tools.darwinRelease = {0, "23.0.0\n"};
  offer(goodManifest() + "minimumSystemVersion: 23.0.0\n");
  EXPECT_EQ(controller->state().phase, Phase::offered);
  EXPECT_TRUE(view.buttonEnabled);
  EXPECT_EQ(std::ranges::count(tools.toolsCalled(), FakeTools::sysctl), 1);
  EXPECT_EQ(std::ranges::count(tools.toolsCalled(), FakeTools::swVers), 0);
  controller->primaryAction();
  EXPECT_EQ(downloads.made.size(), 1u);
}

TEST_F(ControllerTest, WholeRoadToFinished) {
  tools.plist = {{kLegacyKey, "1.0.0"}};
  offer(goodManifest());
  EXPECT_EQ(view.buttonTitle, messages::update);
  controller->primaryAction();
  deliver(archiveBytes());

  EXPECT_EQ(view.statusHistory,
            (std::vector<std::string>{messages::preparing, messages::fetching, messages::updateAvailable("1.0.0", "2.0.1"),
                                      messages::downloading("2.0.1"), messages::downloadProgress("2.0.1", 0, 0),
                                      messages::verifying, messages::installing, messages::finishedStatus}));
  EXPECT_EQ(view.detail, messages::finishedDetail("MORVANE", "2.0.1"));
  EXPECT_EQ(view.buttonTitle, messages::done);
  EXPECT_TRUE(view.buttonEnabled);
  EXPECT_EQ(view.buttonAction, ButtonAction::closeWindow);
  EXPECT_FALSE(view.progressVisible);
  EXPECT_FALSE(view.spinnerRunning);
  EXPECT_TRUE(view.alerts.empty());
  EXPECT_EQ(controller->state().phase, Phase::finished);

  const auto stages = entries("morvane-stage-");
  ASSERT_EQ(stages.size(), 1u);
  const auto script = stages[0] / "install.sh";
  const std::string text = test_support::readFile(script);
  const auto account = platform::currentAccount();
  ASSERT_TRUE(account);
  const auto archive = keptArchive();
  ASSERT_TRUE(archive);
  // The digest the session took while the bytes came in.
  const InstallSource source{archive->string(), digestOf(archiveBytes()),
                             static_cast<std::int64_t>(archiveBytes().size()), "MORVANE.app",
                             test_support::workFolderNameOf(text)};
  EXPECT_TRUE(source.workFolderName.starts_with(".MORVANE.")) << source.workFolderName;
  EXPECT_EQ(text, installScriptText(source, testProduct().installTarget(),
                                    {account.value().uid, account.value().gid, account.value().home},
                                    messages::scriptTexts()));
  struct stat info;
  ASSERT_EQ(stat(script.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  const auto versionOf = [](const std::string& app) {
    return std::vector<std::string>{FakeTools::plistBuddy, "-c", "Print :CFBundleShortVersionString",
                                    app + "/Contents/Info.plist"};
  };
  // The checks run on the staged app between the unpack and the privileged
  // run, in the order of kAppChecks, with the product's identifier and the
  // release: their tools are as each check makes them on that app (each
  // check's own test pins those), here made again on a copy of the fakes.
  FakeTools replay;
  replay.plist = tools.plist;
  ASSERT_TRUE(controller->state().release);
  const CheckedApp staged{stages[0] / "MORVANE.app", kTestBundleId, *controller->state().release, replay.runner()};
  for (const AppCheck& check : kAppChecks) ASSERT_TRUE(check.check(staged).ok()) << check.name;
  std::vector<std::vector<std::string>> road{
      versionOf("/Applications/MORVANE.app"),
      versionOf("/Applications/Morvane Desktop.app"),
      {FakeTools::zipinfo, "-1", archive->string()},
      {FakeTools::ditto, "-x", "-k", archive->string(), stages[0].string()}};
  road.insert(road.end(), replay.calls.begin(), replay.calls.end());
  road.push_back({FakeTools::osascript, "-e",
                  privilegedRunCommand(script.string(), platform::sha512Base64OfBytes(text).value(),
                                       static_cast<std::int64_t>(text.size()), messages::scriptTexts())});
  road.push_back({FakeTools::open, "/Applications/MORVANE.app"});
  EXPECT_EQ(tools.calls, road);
  // osascript, and root through it, gets nothing of the installer's environment but PATH and LANG.
  ASSERT_TRUE(tools.privilegedEnvironment);
  ASSERT_FALSE(tools.privilegedEnvironment->empty());
  EXPECT_EQ(tools.privilegedEnvironment->front(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin");
  for (const auto& entry : *tools.privilegedEnvironment) {
    EXPECT_TRUE(entry.starts_with("PATH=") || entry.starts_with("LANG=")) << entry;
  }

  controller->primaryAction();  // the button now closes the installer, through its action
  EXPECT_FALSE(view.terminated);
  EXPECT_EQ(downloads.made.size(), 1u);  // and no second download starts
  EXPECT_EQ(data->requests.size(), 1u);
  EXPECT_EQ(controller->state().phase, Phase::finished);
  EXPECT_EQ(view.status, messages::finishedStatus);
  controller->closeWindow();
  EXPECT_TRUE(view.terminated);
}

struct StageFailureCase {
  const char* name;
  std::function<void(ControllerTest&, FakeTools&)> arrange;
  std::string message;
  // Tells on which side of the stage folder the failure lies: a wrong digest or member list is
  // refused before the folder is made, while the later steps fail after it and leave it behind.
  bool stageDirectoryMade;
  bool descriptionFollows = false;  // the platform's error description follows `message`
};
void PrintTo(const StageFailureCase& c, std::ostream* os) { *os << c.name; }

class StageFailureTest : public ControllerTest, public ::testing::WithParamInterface<StageFailureCase> {};

TEST_P(StageFailureTest, FailsWithItsMessageAndKeepsTheBarFull) {
  const StageFailureCase& c = GetParam();
  c.arrange(*this, tools);
  const std::string manifest = goodManifest();
  offer(manifestOverride.empty() ? manifest : manifestOverride);
  controller->primaryAction();
  deliver(archiveBytes());
  if (c.descriptionFollows) {
    ASSERT_EQ(view.detail.rfind(c.message, 0), 0u) << view.detail;
    EXPECT_GT(view.detail.size(), c.message.size());
    expectFailed(view.detail);
  } else {
    expectFailed(c.message);
  }
  EXPECT_TRUE(view.progressVisible);
  EXPECT_EQ(view.progressValue, 100);
  EXPECT_EQ(entries("morvane-stage-").size(), c.stageDirectoryMade ? 1u : 0u);
  EXPECT_EQ(std::ranges::count(tools.toolsCalled(), FakeTools::osascript), 0);
  const auto archive = keptArchive();
  ASSERT_TRUE(archive);
  EXPECT_TRUE(std::filesystem::exists(*archive));  // the archive stays
}


// The download is kept and read, then the temporary folder turns into a file
// before the stage folder is made there: staging has nowhere to go.
TEST_F(ControllerTest, StageDirectoryThatCannotBeMade) {
  offer(goodManifest());
  controller->primaryAction();
  const auto location = temp / "session-file";
  std::ofstream(location, std::ios::binary) << archiveBytes();
  downloader().didFinishDownloadingTo(task(), location, digestOf(archiveBytes()));
  downloader().didComplete(task(), {});
  ASSERT_TRUE(keptArchive());
  // Once the archive is read and while it is listed, the folder turns into a file.
  tools.answers[FakeTools::zipinfo] = [this](const std::vector<std::string>&) {
    std::filesystem::remove_all(temp / "tmp");
    std::ofstream(temp / "tmp") << "a file where the temporary folder should be";
    return tools.memberList;
  };
  queue->drain();
  const std::string prefix = messages::stageDirectoryFailed({});  // then the platform's description
  ASSERT_EQ(view.detail.rfind(prefix, 0), 0u) << view.detail;
  EXPECT_GT(view.detail.size(), prefix.size());
  expectFailed(view.detail);
  // Nothing was unpacked, and nothing asked of the administrator.
  EXPECT_EQ(tools.toolsCalled().back(), FakeTools::zipinfo);
  EXPECT_EQ(std::ranges::count(tools.toolsCalled(), FakeTools::ditto), 0);
  EXPECT_EQ(std::ranges::count(tools.toolsCalled(), FakeTools::osascript), 0);
}

// Under a permissive umask no other local user may enter the folders that
// hold the checked archive, the staged app and the install script.
TEST_F(ControllerTest, DownloadAndStageFoldersAreTheOwnersAloneUnderUmask000) {
  // The umask belongs to the whole process, so the destructor puts the old one back even when an
  // ASSERT leaves the test early. With mask 0 a plain directory would come out as 0777; the 0700
  // below therefore comes from the mode the controller asks for or sets.
  struct UmaskFor {
    explicit UmaskFor(mode_t mask) : saved(::umask(mask)) {}
    ~UmaskFor() { ::umask(saved); }
    const mode_t saved;
  } const permissive(0);
  offer(goodManifest());
  controller->primaryAction();
  deliver(archiveBytes());
  EXPECT_EQ(view.status, messages::finishedStatus) << view.detail;
  for (const std::string prefix : {"morvane-installer-", "morvane-stage-"}) {
    SCOPED_TRACE(prefix);
    const auto found = entries(prefix);
    ASSERT_EQ(found.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::lstat(found[0].c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
}

struct InstallOutcomeCase {
  const char* name;
  // Status 1 stands for a refused prompt as well as for a failed script; what tells them apart is
  // the text, where -128 is AppleScript's code for a user's cancel. Status -1 means that osascript
  // never started, and the output is then the platform's description.
  RunResult osascript;
  bool cancelled;
  std::string failure;  // when not cancelled
};
void PrintTo(const InstallOutcomeCase& c, std::ostream* os) { *os << c.name; }
class InstallOutcomeTest : public ControllerTest, public ::testing::WithParamInterface<InstallOutcomeCase> {};

TEST_P(InstallOutcomeTest, CancelledOrFailed) {
  const InstallOutcomeCase& c = GetParam();
  tools.plist = {{kCurrentKey, "1.0"}};
  tools.privilegedRun = c.osascript;
  offer(goodManifest());
  controller->primaryAction();
  deliver(archiveBytes());
  if (c.cancelled) {
    EXPECT_EQ(view.status, messages::cancelledStatus);
    EXPECT_EQ(view.detail, messages::cancelledDetail);
    EXPECT_FALSE(view.progressVisible);
    EXPECT_TRUE(view.buttonEnabled);
    EXPECT_EQ(view.buttonTitle, messages::update);  // keeps the title it had
    EXPECT_EQ(view.buttonAction, ButtonAction::primaryAction);
    EXPECT_FALSE(view.spinnerRunning);
    EXPECT_TRUE(view.alerts.empty());
    controller->primaryAction();  // downloads again
    EXPECT_EQ(downloads.made.size(), 2u);
  } else {
    // The failure is shown without the blanks and the line feed around osascript's output; the bar
    // stays, as after a failed staging.
    expectFailed(c.failure);
    EXPECT_TRUE(view.progressVisible);
  }
}

// How osascript's output reads (refused or failed) is the privileged run's
// own table; here, what each outcome shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallOutcomeTest,
    ::testing::Values(
        InstallOutcomeCase{"refused", {1, "0:43: execution error: User canceled. (-128)\n"}, true, ""},
        InstallOutcomeCase{"script failed", {1, "  0:50: execution error: mv: cannot move (1)\n"}, false,
                           messages::installFailed("0:50: execution error: mv: cannot move (1)")},
        InstallOutcomeCase{"osascript missing",
                           {-1, platform::spawnError("/usr/bin/osascript", ENOENT).localizedDescription}, false,
                           messages::installFailed(
                               platform::spawnError("/usr/bin/osascript", ENOENT).localizedDescription)}),
    test_support::CaseName{});

// Root's script ended well, but the new copy cannot be opened as the user:
// shown as the install's failure, with open's output.
TEST_F(ControllerTest, AFailedOpenIsShownAsTheInstallsFailure) {
  // The line feed at the end does not reach the message. This status comes after a privileged run
  // that ended well, which is what the fake gives unless a test sets privilegedRun.
  tools.opened = {1, "The application /Applications/MORVANE.app cannot be opened.\n"};
  offer(goodManifest());
  controller->primaryAction();
  deliver(archiveBytes());
  expectFailed(messages::installFailed("The application /Applications/MORVANE.app cannot be opened."));
  EXPECT_EQ(tools.toolsCalled().back(), FakeTools::open);
}

// What stands on disk once root's script has ended decides the outcome: an
// install that put the new copy in place has finished, and names the folder
// of any old copy that stays held (root named it, or the user's move into
// the Trash failed); only an install without the new copy fails.
struct KeptCase {
  const char* name;
  int status;            // root's, as osascript gives it
  const char* namedByRoot;  // the folder root's output names, in Applications; "" none
  const char* heldIn;    // root's folder that holds the old copy, in Applications
  const char* atInstallPath;  // "new", "old" or "nothing"
  bool trash;            // the user's Trash is there
  const char* keptShown;  // the folder named after the finished text, in Applications; "" none; "failed": the alert
};
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }
class OldCopiesKeptTest : public ControllerTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(OldCopiesKeptTest, FinishedWhenTheNewCopyIsInPlace) {
  const KeptCase& c = GetParam();
  const auto apps = temp / "Applications";
  const auto home = temp / "home";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(home);
  if (c.trash) std::filesystem::create_directories(home / ".Trash");
  Product product = testProduct();
  product.installPath = (apps / "MORVANE.app").string();
  product.legacyInstallPath = (apps / "Morvane Desktop.app").string();
  controller = InstallerController::create(
      view, {queue, data, downloads.factory(), tools.runner(), temp / "tmp", product, home});
  const std::string output = std::string("0:9: execution error: ") + messages::oldCopiesKept +
                             (apps / c.namedByRoot).string() + " (" + std::to_string(c.status) + ")";
  tools.answers[FakeTools::osascript] = [&](const std::vector<std::string>&) {
    std::filesystem::create_directories(apps / c.heldIn / "held/legacy");
    std::filesystem::create_directories(apps / c.heldIn / "held/app/MORVANE.app/Contents");
    test_support::writeFile(apps / c.heldIn / "held/app/MORVANE.app/Contents/Info.plist", "1.0.0");
    const std::string at = c.atInstallPath;
    // The staged app: the default archive's MORVANE.app with its executable.
    if (at != "nothing") {
      std::filesystem::create_directories(apps / "MORVANE.app/Contents/MacOS");
      test_support::writeFile(apps / "MORVANE.app/Contents/MacOS/MORVANE", tools.stagedExecutable);
    }
    if (at == "old") test_support::writeFile(apps / "MORVANE.app/Contents/Info.plist", "1.0.0");
    return c.status == 0 ? RunResult{0, ""} : RunResult{1, output + "\n"};
  };
  tools.plist = {{kCurrentKey, "1.0"}};
  offer(goodManifest());
  controller->primaryAction();
  deliver(archiveBytes());
  const std::string kept = c.keptShown;
  if (kept == "failed") {
    expectFailed(messages::installFailed(output));
    EXPECT_NE(tools.toolsCalled().back(), FakeTools::open);
    return;
  }
  EXPECT_EQ(view.status, messages::finishedStatus);
  EXPECT_EQ(view.detail, messages::finishedDetail("MORVANE", "2.0.1") +
                             (kept.empty() ? std::string() : messages::oldCopiesStayIn((apps / kept).string())));
  EXPECT_TRUE(view.alerts.empty());
  EXPECT_EQ(tools.toolsCalled().back(), FakeTools::open);
  EXPECT_EQ(tools.calls.back().at(1), product.installPath);
  if (kept.empty()) {
    EXPECT_EQ(test_support::commandOutput("ls -A '" + (home / ".Trash").string() + "' | sed 's/[0-9][0-9]*/N/'"),
              "MORVANE.N.app\n");
    EXPECT_FALSE(std::filesystem::exists(apps / c.heldIn));
  } else {
    EXPECT_EQ(test_support::readFile(apps / kept / "app/MORVANE.app/Contents/Info.plist"), "1.0.0");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OldCopiesKeptTest,
    ::testing::Values(
        KeptCase{"root ended well and the Trash is there", 0, "", ".MORVANE.X", "new", true, ""},
        KeptCase{"root ended well and the Trash is gone", 0, "", ".MORVANE.X", "new", false, ".MORVANE.X/held"},
        KeptCase{"root names its renamed folder, the new copy in place", 1, ".renamed.MORVANE.X/held",
                 ".renamed.MORVANE.X", "new", true, ".renamed.MORVANE.X/held"},
        KeptCase{"root ended after its last move, its folder handed over where it was", 143, ".MORVANE.X/held",
                 ".MORVANE.X", "new", true, ""},
        KeptCase{"root names its folder, the old copy at the install path", 1, ".MORVANE.X/held", ".MORVANE.X", "old",
                 true, "failed"},
        KeptCase{"root names its folder, nothing at the install path", 1, ".MORVANE.X/held", ".MORVANE.X",
                 "nothing", true, "failed"}),
    test_support::CaseName{});

// The window shows the failure before its alert opens, and keeps it after.
TEST_F(ControllerTest, AlertShowsMessageAndDetailKeepsIt) {
  std::string detailDuringAlert;
  view.onAlert = [&](const test_support::Alert&) { detailDuringAlert = view.detail; };
  controller->fetchMetadata();
  data->reply(kHostError, std::nullopt);
  queue->drain();
  EXPECT_EQ(detailDuringAlert, messages::fetchFailed(kHostError));
  EXPECT_EQ(view.detail, messages::fetchFailed(kHostError));
  EXPECT_EQ(view.alerts.size(), 1u);
}

TEST_F(ControllerTest, PostedWorkForAGoneControllerDoesNothing) {
  offer(goodManifest());
  controller->primaryAction();
  downloader().didWriteData(task(), 1, 5, 10);
  downloader().didComplete(task(), {});
  controller->fetchMetadata();
  data->reply(kHostError, std::nullopt);
  const std::string statusBefore = view.status;
  const auto alertsBefore = view.alerts.size();
  std::weak_ptr<InstallerController> weak = controller;
  controller.reset();
  EXPECT_TRUE(weak.expired());  // nothing posted keeps it alive
  // drain() returns how many pieces it ran: the progress, the completion and the manifest reply.
  // They run with no controller to act on, so view and alerts stay as they were.
  EXPECT_EQ(queue->drain(), 3u);
  EXPECT_EQ(view.status, statusBefore);
  EXPECT_EQ(view.alerts.size(), alertsBefore);
}

// The user quits while the manifest is fetched; the fetch ends later on the
// session's thread, which then lets go of the completion. The main queue
// goes with the controller on the main thread, never on the session's.
TEST(ControllerMainQueue, IsNeverDestroyedOnTheSessionsThread) {
  // post() drops its work, so the completion that runs on the other thread cannot reach the view.
  // What counts is the destructor, which notes its thread in a variable of the test, as the queue
  // is gone by the time it is read.
  struct ProbeQueue final : platform::MainQueue {
    explicit ProbeQueue(std::thread::id& destroyedOn) : destroyedOn(destroyedOn) {}
    ~ProbeQueue() override { destroyedOn = std::this_thread::get_id(); }
    void post(std::function<void()>) override {}
    std::thread::id& destroyedOn;
  };
  std::thread::id destroyedOn;
  RecordingView view;
  auto data = std::make_shared<FakeDataSession>();
  FakeDownloadSessions downloads;
  FakeTools tools;
  // The queue is made within the argument, so the test keeps no reference of its own that would
  // put off its destruction.
  auto controller = InstallerController::create(
      view, {std::make_shared<ProbeQueue>(destroyedOn), data, downloads.factory(), tools.runner(),
             std::filesystem::temp_directory_path(), testProduct()});
  controller->fetchMetadata();
  controller.reset();
  // The completion is moved out of the request, so the last hold on it goes on this thread. Had it
  // owned the queue, the probe would be destroyed here. join() makes sure that this is over before
  // the result is read.
  std::thread([&data] {
    auto completion = std::move(data->requests.back().completion);
    completion(platform::DataReply(std::string(kManifestHead)));
  }).join();
  // A default thread id equals that of no running thread, so a queue that was never destroyed
  // fails here too.
  EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

// A call from another thread stops a debug build at once, as the window's own
// check does; the sessions' threads reach the controller through the queue.
TEST(ControllerThread, ACallFromAnotherThreadStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is built into debug builds only";
#else
  // In the "threadsafe" style gtest starts the test program afresh for the dying statement instead
  // of going on in a fork, which is unreliable once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The controller and its fakes are made inside the statement, because it runs in a child
  // process. The text at the end is searched for in what the child writes to standard error.
  EXPECT_DEATH(
      {
        RecordingView view;
        FakeDownloadSessions downloads;
        FakeTools tools;
        auto controller = InstallerController::create(
            view, {std::make_shared<platform::ManualMainQueue>(), std::make_shared<FakeDataSession>(),
                   downloads.factory(), tools.runner(), std::filesystem::temp_directory_path(), testProduct()});
        std::thread([&] { controller->primaryAction(); }).join();
      },
      "off its own thread");
#endif
}

TEST_F(ControllerTest, CancelDuringDownloadCancelsTheTaskAndQuits) {
  offer(goodManifest());
  controller->primaryAction();
  controller->cancel();
  EXPECT_EQ(session().tasks.back()->cancelled, 1);
  EXPECT_TRUE(view.terminated);
}

TEST_F(ControllerTest, CancelWithoutTaskOnlyQuits) {
  controller->cancel();
  EXPECT_TRUE(view.terminated);
  EXPECT_TRUE(downloads.made.empty());
}

TEST_F(ControllerTest, RetryAfterStagingFailureStagesAgainIntoANewDirectory) {
  tools.setArchive({test_support::zipFolder("Other.bundle/")});
  offer(goodManifest());
  controller->primaryAction();
  deliver(archiveBytes());
  expectFailed(messages::noApplication);
  controller->primaryAction();
  EXPECT_EQ(view.progressValue, 0);
  deliver(archiveBytes());
  expectFailed(messages::noApplication);
  EXPECT_EQ(entries("morvane-stage-").size(), 2u);
  EXPECT_EQ(entries("morvane-installer-").size(), 2u);
}

// Turns an unpack function into an arrange function for the table below. It is captured by value,
// because the table keeps the result after the argument is gone.
const auto withDitto = [](std::function<int(const std::filesystem::path&)> ditto) {
  return [ditto](ControllerTest&, FakeTools& tools) { tools.unpack = ditto; };
};

INSTANTIATE_TEST_SUITE_P(
    Cases, StageFailureTest,
    ::testing::Values(
        StageFailureCase{"no digest in the manifest",
                         [](ControllerTest& t, FakeTools&) { t.manifestOverride = kManifestHead; },
                         messages::downloadIncomplete, false},
        StageFailureCase{"digest differing only in letter case",
                         [](ControllerTest& t, FakeTools&) {
                           std::string digest = t.digestOf(t.archiveBytes());
                           for (char& ch : digest) ch = std::islower(ch) ? std::toupper(ch) : std::tolower(ch);
                           t.manifestOverride = kManifestHead + "    sha512: " + digest + "\n";
                         },
                         messages::downloadIncomplete, false},
        StageFailureCase{"a member named ../x",
                         [](ControllerTest&, FakeTools& tools) {
                           tools.setArchive({test_support::zipFolder("MORVANE.app/"),
                                             test_support::zipFile("MORVANE.app/../../x")});
                         },
                         messages::unsafeMemberPath, false},
        StageFailureCase{"an absolute member", [](ControllerTest&, FakeTools& tools) { tools.setArchive({test_support::zipFile("/abs")}); },
                         messages::unsafeMemberPath, false},
        StageFailureCase{"zipinfo listing other names than the archive holds",
                         [](ControllerTest&, FakeTools& tools) { tools.memberList = {0, "MORVANE.app/\n"}; },
                         messages::unsafeMemberPath, false},
        StageFailureCase{"a member below a link",
                         [](ControllerTest&, FakeTools& tools) {
                           tools.setArchive({test_support::zipLink("MORVANE.app/Contents/l", "Resources"),
                                             test_support::zipFile("MORVANE.app/Contents/l/file")});
                         },
                         messages::unsafeMemberPath, false},
        StageFailureCase{"an unpacking that leaves more than the archive's members",
                         withDitto([](const std::filesystem::path& dir) {
                           std::filesystem::create_directories(dir / "MORVANE.app" / "Contents" / "more");
                           return 0;
                         }),
                         messages::unsafeMemberPath, true},
        StageFailureCase{"a member list that cannot be read",
                         [](ControllerTest&, FakeTools& tools) { tools.memberList = {9, "cannot find zipfile directory"}; },
                         messages::unpackFailed, false},
        StageFailureCase{"unpacking fails", withDitto([](const std::filesystem::path&) { return 1; }),
                         messages::unpackFailed, true},
        StageFailureCase{"ditto cannot be started", withDitto([](const std::filesystem::path&) { return -1; }),
                         messages::unpackFailed, true},
        StageFailureCase{"no app at the top level",
                         [](ControllerTest&, FakeTools& tools) {
                           tools.setArchive({test_support::zipFolder("README.txt/"), test_support::zipFolder("Tool.APP/")});
                         },
                         messages::noApplication, true},
        StageFailureCase{"app one folder deeper",
                         [](ControllerTest&, FakeTools& tools) {
                           tools.setArchive({test_support::zipFolder("MORVANE/MORVANE.app/Contents/")});
                         },
                         messages::noApplication, true},
        StageFailureCase{"a symbolic link named like an app is no bundle",
                         [](ControllerTest&, FakeTools& tools) {
                           tools.setArchive({test_support::zipFolder("Other/"), test_support::zipLink("MORVANE.app", "Other")});
                         },
                         messages::noApplication, true},
        StageFailureCase{"a link named like an app that leads out of the stage",
                         [](ControllerTest&, FakeTools& tools) {
                           tools.setArchive({test_support::zipLink("MORVANE.app", "/usr")});
                         },
                         messages::unsafeMemberPath, false},
        StageFailureCase{"bundle identifier missing",
                         [](ControllerTest&, FakeTools& tools) { tools.stagedInfo.erase("CFBundleIdentifier"); },
                         messages::identityMismatch, true},
        StageFailureCase{"bundle identifier differing in case",
                         [](ControllerTest&, FakeTools& tools) {
                           tools.stagedInfo["CFBundleIdentifier"] = "COM.morvane.desktop";
                         },
                         messages::identityMismatch, true},
        StageFailureCase{"install script cannot be written",
                         [](ControllerTest&, FakeTools& tools) {
                           // A folder already holds the script's name.
                           tools.setArchive({test_support::zipFolder("MORVANE.app/Contents/"),
                                             test_support::zipFolder("install.sh/occupied/")});
                         },
                         messages::scriptFailed({}), true, true}),
    test_support::CaseName{});


// Requests to end that come while a step runs its tools (the window's wait
// serves them then: a close, a quit, 取消 pressed through the accessibility
// interface) are held until the step has returned. Before the privileged run
// the step starts no further tool; once it has started, it ends first.
using EndRequest = std::function<void(InstallerController&)>;
// Kept by name, so that the names can be the second parameter of HeldEndTest. requestQuit()
// reports whether the program ended at once; during a step it must say false, while
// AQuitOutsideAStepEndsAtOnceAndNoToolFollows expects true.
const std::map<std::string, EndRequest> kEndRequests{
    {"close", [](InstallerController& c) { c.closeWindow(); }},
    {"cancel", [](InstallerController& c) { c.cancel(); }},
    {"quit", [](InstallerController& c) { EXPECT_FALSE(c.requestQuit()) << "ended at once"; }},
};

struct HeldEndCase {
  const char* name;
  std::string duringTool;  // the tool whose run the request falls into
  RunResult privilegedRun;
  // The last tool that ran: the one the request fell into, as no tool of
  // staging starts after it (or open, after a privileged run that ended well).
  std::string lastTool;
  // A request before the privileged run leaves the phase at verifying: the course just stops, and
  // is neither failed nor cancelled. Once the run has begun, the phase is the one its result leads
  // to.
  Phase endsIn;
  std::optional<std::string> alert;  // shown before the end
};
void PrintTo(const HeldEndCase& c, std::ostream* os) { *os << c.name; }

class HeldEndTest : public ControllerTest,
                    public ::testing::WithParamInterface<std::tuple<HeldEndCase, std::string>> {};

TEST_P(HeldEndTest, TheStepEndsAsTheTableSaysAndThenTheProgram) {
  const auto& [c, requestName] = GetParam();
  tools.privilegedRun = c.privilegedRun;
  offer(goodManifest());
  // Counted after the offer, whose version reads also use PlistBuddy. The calls behind this mark
  // are those of staging and install.
  const std::size_t callsBefore = tools.calls.size();
  // From here on PlistBuddy runs only for the checks of the staged app.
  int requests = 0;
  // Copied before the entry is replaced, since the new answer calls it. The tool then answers as
  // usual, so that only the request, and no failure of the tool, can stop the course.
  const FakeTools::Answer original = tools.answers.at(c.duringTool);
  tools.answers[c.duringTool] = [&, original](const std::vector<std::string>& arguments) {
    kEndRequests.at(requestName)(*controller);
    ++requests;
    EXPECT_FALSE(view.terminated) << "ended inside the step";
    EXPECT_TRUE(controller->endRequested());
    return original(arguments);
  };
  bool terminatedDuringTheAlert = false;
  view.onAlert = [&](const test_support::Alert&) { terminatedDuringTheAlert = view.terminated; };
  controller->primaryAction();
  deliver(archiveBytes());

  // The tool in question ran exactly once after the offer; 0 would mean that the request was never
  // made and the rest proved nothing.
  EXPECT_EQ(requests, 1);
  const std::vector<std::string> all = tools.toolsCalled();
  const std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(callsBefore), all.end());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), c.lastTool);
  EXPECT_EQ(controller->state().phase, c.endsIn);
  if (c.alert) {
    ASSERT_EQ(view.alerts.size(), 1u);
    EXPECT_EQ(view.alerts[0].informativeText.rfind(*c.alert, 0), 0u) << view.alerts[0].informativeText;
    EXPECT_FALSE(terminatedDuringTheAlert) << "the alert did not wait for its button";
  } else {
    EXPECT_TRUE(view.alerts.empty());
  }
  EXPECT_TRUE(view.terminated);
  // No install script was written when the privileged run never came.
  const bool ran = std::find(after.begin(), after.end(), FakeTools::osascript) != after.end();
  for (const auto& stage : entries("morvane-stage-")) {
    EXPECT_EQ(std::filesystem::exists(stage / "install.sh"), ran) << stage;
  }
}

// Six rows with three kinds of request make 18 tests. {0, ""} is a privileged run that ended well;
// in the first three rows it is never used, because the course stops before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeldEndTest,
    ::testing::Combine(
        ::testing::Values(
            HeldEndCase{"during the member list", FakeTools::zipinfo, {0, ""}, FakeTools::zipinfo, Phase::verifying, {}},
            HeldEndCase{"during the unpack", FakeTools::ditto, {0, ""}, FakeTools::ditto, Phase::verifying, {}},
            HeldEndCase{"during the identity check",
                        FakeTools::plistBuddy,
                        {0, ""},
                        FakeTools::plistBuddy,
                        Phase::verifying,
                        {}},
            HeldEndCase{"during the privileged run", FakeTools::osascript, {0, ""}, FakeTools::open, Phase::finished, {}},
            HeldEndCase{"during a privileged run that fails",
                        FakeTools::osascript,
                        {1, "0:9: execution error: mv: busy (1)"},
                        FakeTools::osascript,
                        Phase::failed,
                        messages::installFailed("0:9: execution error: mv: busy (1)")},
            HeldEndCase{"during a refused prompt",
                        FakeTools::osascript,
                        {1, "0:43: execution error: User canceled. (-128)"},
                        FakeTools::osascript,
                        Phase::cancelled,
                        {}}),
        ::testing::Values("close", "cancel", "quit")),
    [](const ::testing::TestParamInfo<std::tuple<HeldEndCase, std::string>>& info) {
      return test_support::testName(std::string(std::get<0>(info.param).name) + " " + std::get<1>(info.param));
    });

// A failure alert waits for its button whatever comes meanwhile: an end asked
// for during it comes after it, and a press of the primary button (重试,
// through the accessibility interface) runs on the next turn after it.
TEST_F(ControllerTest, RequestsDuringAFailureAlertWaitForIt) {
  tools.unpack = [](const std::filesystem::path&) { return 1; };
  offer(goodManifest());
  controller->primaryAction();
  int alerts = 0;
  view.onAlert = [&](const test_support::Alert&) {
    ++alerts;
    // Presses only during the first alert, so that a second one could not start retry after retry.
    if (alerts > 1) return;
    controller->primaryAction();
    EXPECT_EQ(downloads.made.size(), 1u) << "retried inside the alert";
  };
  deliver(archiveBytes());  // runs the queue to its end: the held press as well
  EXPECT_EQ(alerts, 1);
  EXPECT_FALSE(view.terminated);
  ASSERT_EQ(downloads.made.size(), 2u) << "the held press did not retry after the alert";
  EXPECT_EQ(controller->state().phase, Phase::downloading);

  view.onAlert = [&](const test_support::Alert&) {
    controller->closeWindow();
    EXPECT_FALSE(view.terminated) << "the alert was ended by the close";
  };
  deliver(archiveBytes());
  EXPECT_EQ(view.alerts.size(), 2u);
  EXPECT_TRUE(view.terminated);
}

// Outside an operation a request ends the program at once; an end that was
// asked for keeps a later download's staging from starting any tool.
TEST_F(ControllerTest, AQuitOutsideAStepEndsAtOnceAndNoToolFollows) {
  offer(goodManifest());
  controller->primaryAction();
  // True means that the program ended at once, as a download is no step that has to finish.
  EXPECT_TRUE(controller->requestQuit());
  EXPECT_TRUE(view.terminated);
  const std::size_t callsBefore = tools.calls.size();
  deliver(archiveBytes());  // a result that raced the end
  // The archive is whole and its digest matches, so only the end already asked for keeps zipinfo
  // from being started.
  EXPECT_EQ(tools.calls.size(), callsBefore);
  EXPECT_TRUE(view.alerts.empty());
}

}  // namespace
}  // namespace morvane
