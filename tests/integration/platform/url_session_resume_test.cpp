// A download that a server cuts, ignores ranges for, fails with 5xx or
// changes its file under: the session goes on with Range and If-Range, and
// the file it hands over, and its digest, are exactly the server's file.

#include "platform/url_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "download/archive_download.h"
#include "download/download_cache.h"
#include "https_test_server.h"
#include "platform/main_queue.h"
#include "support/files.h"
#include "support/scoped_environment.h"
#include "tls_fixture.h"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvane::test_support::commandOutput;
using morvane::test_support::HttpsTestServer;
using morvane::test_support::readFile;
using morvane::test_support::TemporaryFolder;
using morvane::test_support::TlsFixture;
using morvane::test_support::writeFile;

constexpr auto patience = 30s;

std::string pattern(std::size_t size, unsigned salt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251 + salt) % 256);
  return bytes;
}

const std::string fileV1 = pattern(400 * 1024, 0);
const std::string fileV2 = pattern(350 * 1024, 99);
const auto lengthV1 = static_cast<std::int64_t>(fileV1.size());
// What may be lost in flight at each cut: written by the server, never read.
constexpr std::int64_t slackPerCut = 64 * 1024;


// How the server treats each request; every list is used up front to back,
// one entry per request (or per cut).
struct Behaviour {
  enum class Validator { etag, weakEtag, lastModified, none };
  Validator validator = Validator::etag;
  std::vector<std::int64_t> cutsAt = {};   // file offsets where the connection is reset
  std::optional<std::int64_t> stallAt = std::nullopt;  // the first response goes quiet here for 3 s
  bool ignoreRanges = false;          // always the whole file, 200
  std::vector<int> statusForRanges = {};   // statuses for requests with a Range, before serving them
  bool changeAfterFirstRequest = false;  // from the second request on: fileV2, another validator
};

struct Seen {
  std::string range;
  std::string ifRange;
};

// The tested server: serves fileV1 (or fileV2) with its validator, applies a
// Range when If-Range matches, and misbehaves as told.
class ResumableFile {
 public:
  explicit ResumableFile(HttpsTestServer& server) : server_(server) {}

  void install(httplib::Server& routes) {
    routes.Get("/archive.zip", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  }

  Behaviour behaviour;
  std::atomic<std::int64_t> served{0};

  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  const std::string& currentBody() const { return changed_ ? fileV2 : fileV1; }

 private:
  std::string validatorValue(Behaviour::Validator which, bool changed) const {
    switch (which) {
      case Behaviour::Validator::etag: return changed ? "\"v2\"" : "\"v1\"";
      case Behaviour::Validator::weakEtag: return changed ? "W/\"v2\"" : "W/\"v1\"";
      case Behaviour::Validator::lastModified:
        return changed ? "Tue, 15 Dec 2026 10:00:00 GMT" : "Mon, 14 Dec 2026 10:00:00 GMT";
      case Behaviour::Validator::none: return {};
    }
    return {};
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    seen_.push_back({req.get_header_value("Range"), req.get_header_value("If-Range")});
    const bool first = seen_.size() == 1;
    if (!first && behaviour.changeAfterFirstRequest) changed_ = true;
    const std::string& body = currentBody();
    const bool hasRange = req.has_header("Range");
    int status = 0;
    if (hasRange && !behaviour.statusForRanges.empty()) {
      status = behaviour.statusForRanges.front();
      behaviour.statusForRanges.erase(behaviour.statusForRanges.begin());
    }
    std::optional<std::int64_t> cut;
    if (!behaviour.cutsAt.empty()) {
      cut = behaviour.cutsAt.front();
      behaviour.cutsAt.erase(behaviour.cutsAt.begin());
    }
    const std::optional<std::int64_t> stall = first ? behaviour.stallAt : std::nullopt;
    lock.unlock();

    // Weak validators in the Last-Modified row: the strong one is the date.
    const std::string etag = behaviour.validator == Behaviour::Validator::etag ||
                                     behaviour.validator == Behaviour::Validator::weakEtag
                                 ? validatorValue(behaviour.validator, changed_)
                                 : std::string();
    const std::string lastModified =
        behaviour.validator == Behaviour::Validator::lastModified ||
                behaviour.validator == Behaviour::Validator::weakEtag
            ? validatorValue(Behaviour::Validator::lastModified, changed_)
            : std::string();
    if (!etag.empty()) res.set_header("ETag", etag);
    if (!lastModified.empty()) res.set_header("Last-Modified", lastModified);

    if (status != 0) {
      // An error page; chunked, so that the library applies no range to it.
      res.status = status;
      res.set_chunked_content_provider("text/html", [](std::size_t, httplib::DataSink& sink) {
        sink.write("<html>error</html>", 18);
        sink.done();
        return true;
      });
      return;
    }
    const std::string ifRange = req.get_header_value("If-Range");
    const bool rangeApplies = hasRange && !behaviour.ignoreRanges && !ifRange.empty() &&
                              (ifRange == etag || ifRange == lastModified) && !ifRange.starts_with("W/");
    if (hasRange && !rangeApplies) {
      // The whole file, 200, to a request for a part; chunked, so that the
      // library applies no range.
      res.status = 200;
      res.set_chunked_content_provider("application/zip",
                                       [this, &req, &body, cut, stall](std::size_t offset, httplib::DataSink& sink) {
                                         return send(req, body, offset, cut, stall, sink, true);
                                       });
      return;
    }
    // The whole file (no Range), or the library answers the Range (206,
    // Content-Range) and asks for that part.
    res.set_content_provider(body.size(), "application/zip",
                             [this, &req, &body, cut, stall](std::size_t offset, std::size_t length,
                                                              httplib::DataSink& sink) {
                               return send(req, body, offset, cut, stall, sink, false, offset + length);
                             });
  }

  // From `offset` on in pieces, up to the cut (then a reset) or the end.
  bool send(const httplib::Request& req, const std::string& body, std::size_t offset,
            std::optional<std::int64_t> cut, std::optional<std::int64_t> stall, httplib::DataSink& sink,
            bool chunked, std::size_t end = std::string::npos) {
    end = std::min(end, body.size());
    constexpr std::size_t piece = 16 * 1024;
    while (offset < end) {
      std::size_t next = std::min(end, offset + piece);
      if (cut && static_cast<std::int64_t>(offset) < *cut) next = std::min<std::size_t>(next, *cut);
      if (stall && static_cast<std::int64_t>(offset) < *stall) next = std::min<std::size_t>(next, *stall);
      if (!sink.write(body.data() + offset, next - offset)) return false;
      served += static_cast<std::int64_t>(next - offset);
      offset = next;
      if (cut && static_cast<std::int64_t>(offset) == *cut) {
        server_.pause(200ms);  // the bytes reach the client before the reset
        HttpsTestServer::resetConnection(req);
        return false;
      }
      if (stall && static_cast<std::int64_t>(offset) == *stall) {
        server_.pause(3s);
        return false;
      }
    }
    if (chunked) sink.done();
    return true;
  }

  HttpsTestServer& server_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::atomic<bool> changed_{false};
};

// Records the callbacks; keeps the file handed over and a part left behind.
class Recorder : public DownloadDelegate {
 public:
  explicit Recorder(fs::path keepPartAt) : keepPartAt_(std::move(keepPartAt)) {}

  void didWriteData(DownloadTask&, std::int64_t, std::int64_t total, std::int64_t expected) override {
    std::lock_guard lock(mutex_);
    progress.emplace_back(total, expected);
  }
  void didFinishDownloadingTo(DownloadTask&, const fs::path& location, const std::string& sha512Base64) override {
    std::lock_guard lock(mutex_);
    contents = readFile(location);
    digest = sha512Base64;
  }
  void didKeepPartialDownload(DownloadTask&, const DownloadResumeData& data) override {
    std::lock_guard lock(mutex_);
    fs::rename(data.file, keepPartAt_);
    part = data;
    part->file = keepPartAt_;
  }
  void didComplete(DownloadTask&, const Result<void>& result) override {
    {
      std::lock_guard lock(mutex_);
      if (!result) error = result.error();
      completed = true;
    }
    changed_.notify_all();
  }
  bool waitForCompletion() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [this] { return completed; });
  }

  // Read after waitForCompletion and the session's end.
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::optional<std::string> contents;
  std::string digest;
  std::optional<DownloadResumeData> part;
  std::optional<Error> error;
  bool completed = false;

 private:
  fs::path keepPartAt_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

class ResumeTest : public ::testing::Test {
 protected:
  ResumeTest() : tls_(TlsFixture::create(folder_.path())), server_(tls_), file_(server_) {
    fs::create_directory(downloads_);
    ::setenv("TMPDIR", downloads_.c_str(), 1);
    file_.install(server_.routes());
    server_.start();
  }
  ~ResumeTest() override { server_.stop(); }

  SessionConfiguration configuration(double requestSeconds = 5) const {
    SessionConfiguration result;
    result.timeoutIntervalForRequest = requestSeconds;
    result.timeoutIntervalForResource = 60;
    result.additionalCAFile = tls_.caCertificate.string();
    return result;
  }

  // Runs one task to its end; the session is gone when this returns.
  std::shared_ptr<Recorder> download(const std::optional<DownloadResumeData>& from = std::nullopt,
                                     double requestSeconds = 5) {
    auto recorder = std::make_shared<Recorder>(folder_ / "part");
    auto session = UrlSession::make(configuration(requestSeconds), recorder);
    auto task = from ? session->downloadTaskWithResumeData(*from, std::nullopt)
                     : session->downloadTaskWithURL(server_.url("/archive.zip"), std::nullopt);
    task->resume();
    EXPECT_TRUE(recorder->waitForCompletion());
    session.reset();
    return recorder;
  }

  std::string opensslSha512Base64(const std::string& bytes) const {
    const fs::path input = folder_ / "digest-input";
    writeFile(input, bytes);
    return commandOutput("openssl dgst -sha512 -binary '" + input.string() + "' | openssl base64 -A");
  }

  std::vector<std::string> leftInTemporaryFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads_)) names.push_back(entry.path().filename());
    return names;
  }

  TemporaryFolder folder_{"url-session-resume-test-"};
  const fs::path downloads_ = folder_ / "tmp";
  test_support::ScopedEnvironment savedTmpdir_{"TMPDIR"};
  TlsFixture tls_;
  HttpsTestServer server_;
  ResumableFile file_;
};

// ---- one table: how the server misbehaves, what the session makes of it ----

struct Case {
  const char* name;
  Behaviour behaviour;
  const std::string* result;            // the file handed over; null: the task fails
  std::int64_t servedAtMost;            // bytes the server wrote in all
  std::vector<std::string> ranges;      // the Range header of each request ("" none)
  std::vector<std::string> ifRanges;    // the If-Range header of each request
  std::optional<UrlErrorCode> error = std::nullopt;
  double requestSeconds = 5;
  bool leavesPart = false;  // a failed task hands its part over
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GoesOn : public ResumeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(GoesOn, AfterAnEarlyEnd) {
  const Case& c = GetParam();
  file_.behaviour = c.behaviour;
  const auto recorder = download(std::nullopt, c.requestSeconds);

  std::vector<std::string> ranges;
  std::vector<std::string> ifRanges;
  for (const Seen& seen : file_.requests()) {
    ranges.push_back(seen.range);
    ifRanges.push_back(seen.ifRange);
  }
  EXPECT_EQ(ranges, c.ranges);
  EXPECT_EQ(ifRanges, c.ifRanges);
  EXPECT_LE(file_.served.load(), c.servedAtMost);

  if (c.result == nullptr) {
    ASSERT_TRUE(recorder->error.has_value());
    EXPECT_EQ(recorder->error->code, static_cast<int>(*c.error)) << recorder->error->localizedDescription;
    EXPECT_FALSE(recorder->contents.has_value());
    EXPECT_EQ(recorder->part.has_value(), c.leavesPart);
    EXPECT_EQ(leftInTemporaryFolder(), std::vector<std::string>{});
    return;
  }
  ASSERT_FALSE(recorder->error.has_value()) << recorder->error->localizedDescription;
  ASSERT_TRUE(recorder->contents.has_value());
  EXPECT_EQ(recorder->contents->size(), c.result->size());
  EXPECT_TRUE(*recorder->contents == *c.result) << "the file is not the server's";
  EXPECT_EQ(recorder->digest, opensslSha512Base64(*c.result));
  EXPECT_FALSE(recorder->part.has_value()) << "no part is left after a success";
  EXPECT_EQ(leftInTemporaryFolder(), std::vector<std::string>{});

  // The bar goes on: totals never fall back, except where the file starts
  // over (a 200 to a request for the rest), and the last is the whole file.
  // (A 200 to a request for a part comes chunked here, of unknown length.)
  ASSERT_FALSE(recorder->progress.empty());
  EXPECT_EQ(recorder->progress.back().first, static_cast<std::int64_t>(c.result->size()));
  const bool startsOver = c.behaviour.ignoreRanges || c.behaviour.changeAfterFirstRequest;
  if (!startsOver) {
    EXPECT_EQ(recorder->progress.front().second, lengthV1);
    for (std::size_t i = 1; i < recorder->progress.size(); ++i) {
      EXPECT_GT(recorder->progress[i].first, recorder->progress[i - 1].first);
      EXPECT_EQ(recorder->progress[i].second, lengthV1) << "expected total of the whole file";
    }
  }
}

const std::string etagV1 = "\"v1\"";
const std::string dateV1 = "Mon, 14 Dec 2026 10:00:00 GMT";

INSTANTIATE_TEST_SUITE_P(
    Server, GoesOn,
    ::testing::Values(
        Case{"cut_once_goes_on_with_the_etag", {.cutsAt = {150000}}, &fileV1, lengthV1 + slackPerCut,
             {"", "bytes=150000-"}, {"", etagV1}},
        Case{"cut_twice_serves_the_file_about_once",
             {.cutsAt = {120000, 300000}}, &fileV1, lengthV1 + 2 * slackPerCut,
             {"", "bytes=120000-", "bytes=300000-"}, {"", etagV1, etagV1}},
        Case{"last_modified_without_an_etag",
             {.validator = Behaviour::Validator::lastModified, .cutsAt = {150000}}, &fileV1,
             lengthV1 + slackPerCut, {"", "bytes=150000-"}, {"", dateV1}},
        Case{"weak_etag_is_passed_over_for_last_modified",
             {.validator = Behaviour::Validator::weakEtag, .cutsAt = {150000}}, &fileV1,
             lengthV1 + slackPerCut, {"", "bytes=150000-"}, {"", dateV1}},
        Case{"server_ignoring_ranges_starts_over",
             {.cutsAt = {150000}, .ignoreRanges = true}, &fileV1, lengthV1 + 150000 + slackPerCut,
             {"", "bytes=150000-"}, {"", etagV1}},
        // A whole block of the first reply still waits in the writer when it starts over.
        Case{"server_ignoring_ranges_after_a_whole_block_starts_over",
             {.cutsAt = {300000}, .ignoreRanges = true}, &fileV1, lengthV1 + 300000 + slackPerCut,
             {"", "bytes=300000-"}, {"", etagV1}},
        Case{"file_changed_between_attempts_starts_over_with_the_new_one",
             {.cutsAt = {150000}, .changeAfterFirstRequest = true}, &fileV2,
             static_cast<std::int64_t>(fileV2.size()) + 150000 + slackPerCut, {"", "bytes=150000-"},
             {"", etagV1}},
        Case{"5xx_to_the_rest_is_tried_again",
             {.cutsAt = {150000}, .statusForRanges = {503}}, &fileV1, lengthV1 + slackPerCut,
             {"", "bytes=150000-", "bytes=150000-"}, {"", etagV1, etagV1}},
        Case{"read_time_out_mid_body_goes_on",
             {.stallAt = 150000}, &fileV1, lengthV1 + slackPerCut, {"", "bytes=150000-"}, {"", etagV1},
             std::nullopt, 1},
        Case{"no_validator_fails_as_it_ended",
             {.validator = Behaviour::Validator::none, .cutsAt = {150000}}, nullptr, 150000 + slackPerCut, {""},
             {""}, UrlErrorCode::networkConnectionLost},
        Case{"cut_four_times_fails_after_three_resumes",
             {.cutsAt = {50000, 100000, 150000, 200000}}, nullptr, 200000 + 4 * slackPerCut,
             {"", "bytes=50000-", "bytes=100000-", "bytes=150000-"}, {"", etagV1, etagV1, etagV1},
             UrlErrorCode::networkConnectionLost, 5, true},
        Case{"other_reply_to_the_rest_fails_with_the_cut",
             {.cutsAt = {150000}, .statusForRanges = {404}}, nullptr, 150000 + slackPerCut,
             {"", "bytes=150000-"}, {"", etagV1}, UrlErrorCode::networkConnectionLost}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what a failed task leaves, and a later task that goes on from it ----

TEST_F(ResumeTest, FailedTaskLeavesItsPartAndTheNextGoesOnFromIt) {
  file_.behaviour.cutsAt = {50000, 100000, 150000, 200000};
  const auto failed = download();
  ASSERT_TRUE(failed->error.has_value());
  ASSERT_TRUE(failed->part.has_value());
  EXPECT_EQ(failed->part->url, server_.url("/archive.zip"));
  EXPECT_EQ(failed->part->validator, etagV1);
  EXPECT_EQ(failed->part->length, 200000);
  EXPECT_TRUE(readFile(failed->part->file) == fileV1.substr(0, 200000));
  EXPECT_EQ(leftInTemporaryFolder(), std::vector<std::string>{});

  file_.served = 0;
  const auto resumed = download(failed->part);
  ASSERT_FALSE(resumed->error.has_value()) << resumed->error->localizedDescription;
  ASSERT_TRUE(resumed->contents.has_value());
  EXPECT_TRUE(*resumed->contents == fileV1);
  EXPECT_EQ(resumed->digest, opensslSha512Base64(fileV1));
  EXPECT_EQ(file_.served.load(), lengthV1 - 200000) << "only the rest is served";
  EXPECT_EQ(file_.requests().back().range, "bytes=200000-");
  EXPECT_EQ(resumed->progress.front().second, lengthV1);
  EXPECT_FALSE(fs::exists(failed->part->file)) << "the part became the task's file";
}

TEST_F(ResumeTest, PartIsHashedFromTheFileNotTakenOnTrust) {
  // The part on disk differs from what the server sent (changed after it
  // was kept): the digest is of the file's bytes, so verification sees it.
  std::string changed = fileV1.substr(0, 100000);
  changed[10] = static_cast<char>(changed[10] ^ 0x55);
  writeFile(folder_ / "part", changed);
  const auto recorder = download(DownloadResumeData{server_.url("/archive.zip"), folder_ / "part", 100000, etagV1});
  ASSERT_FALSE(recorder->error.has_value());
  ASSERT_TRUE(recorder->contents.has_value());
  const std::string expected = changed + fileV1.substr(100000);
  EXPECT_TRUE(*recorder->contents == expected);
  EXPECT_EQ(recorder->digest, opensslSha512Base64(expected));
  EXPECT_NE(recorder->digest, opensslSha512Base64(fileV1));
}

struct PartCase {
  const char* name;
  std::int64_t bytesOnDisk;     // -1: no file
  std::int64_t length;          // as the resume data says
  std::string range;            // what the first request asks for
};

void PrintTo(const PartCase& c, std::ostream* os) { *os << c.name; }

class FromAPart : public ResumeTest, public ::testing::WithParamInterface<PartCase> {};

TEST_P(FromAPart, EndsWithTheServersWholeFile) {
  const PartCase& c = GetParam();
  if (c.bytesOnDisk >= 0) writeFile(folder_ / "part", fileV1.substr(0, static_cast<std::size_t>(c.bytesOnDisk)));
  const auto recorder =
      download(DownloadResumeData{server_.url("/archive.zip"), folder_ / "part", c.length, etagV1});
  ASSERT_FALSE(recorder->error.has_value()) << recorder->error->localizedDescription;
  ASSERT_TRUE(recorder->contents.has_value());
  EXPECT_TRUE(*recorder->contents == fileV1);
  EXPECT_EQ(recorder->digest, opensslSha512Base64(fileV1));
  ASSERT_FALSE(file_.requests().empty());
  EXPECT_EQ(file_.requests().front().range, c.range);
  EXPECT_FALSE(fs::exists(folder_ / "part"));
  EXPECT_EQ(leftInTemporaryFolder(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Parts, FromAPart,
    ::testing::Values(PartCase{"whole_part_asks_for_the_rest", 100000, 100000, "bytes=100000-"},
                      PartCase{"longer_file_is_cut_to_the_length", 120000, 100000, "bytes=100000-"},
                      PartCase{"shorter_file_starts_over", 50000, 100000, ""},
                      PartCase{"missing_file_starts_over", -1, 100000, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResumeTest, PartOfAFileThatChangedOnTheServerStartsOver) {
  writeFile(folder_ / "part", fileV1.substr(0, 100000));
  file_.behaviour.changeAfterFirstRequest = true;
  // The first request stands for the earlier download's.
  const auto first = download();
  ASSERT_FALSE(first->error.has_value());
  const auto recorder =
      download(DownloadResumeData{server_.url("/archive.zip"), folder_ / "part", 100000, etagV1});
  ASSERT_FALSE(recorder->error.has_value()) << recorder->error->localizedDescription;
  ASSERT_TRUE(recorder->contents.has_value());
  EXPECT_TRUE(*recorder->contents == fileV2) << "the server's new file, from its first byte";
  EXPECT_EQ(recorder->digest, opensslSha512Base64(fileV2));
  EXPECT_EQ(file_.requests().back().range, "bytes=100000-");
  EXPECT_EQ(file_.requests().back().ifRange, etagV1);
}

// ---- the archive's download in the user's cache, over launches ----

// Each start stands for a launch of the installer: a download ended at about
// 60 % (the user's Escape) goes on at the next launch from the bytes in the
// cache; once whole it is not fetched again. A server whose file changed
// in between answers the rest with its new file, whole, which the cache then
// keeps under its new validator.
TEST_F(ResumeTest, TheArchiveDownloadGoesOnFromTheCacheAtTheNextLaunch) {
  const fs::path cacheFolder = folder_ / "Caches" / "com.morvane.installer";
  const auto url = server_.url("/archive.zip");
  const auto queue = std::make_shared<ManualMainQueue>();
  const std::string digest = opensslSha512Base64(fileV1);
  struct Launch {
    std::shared_ptr<morvane::ArchiveDownload> download;
    std::int64_t written = 0;
    std::optional<morvane::DownloadResult> result;
  };
  auto launch = [&](Launch& l) {
    l.download = morvane::ArchiveDownload::start(
        url, lengthV1, digest, std::nullopt,
        {queue, UrlSession::factory(tls_.caCertificate.string()), downloads_, morvane::DownloadCache::open(cacheFolder)},
        [&l](std::int64_t written, std::int64_t) { l.written = written; },
        [&l](morvane::DownloadResult result) { l.result = std::move(result); });
  };

  file_.behaviour.stallAt = lengthV1 * 6 / 10;
  Launch first;
  launch(first);
  ASSERT_TRUE(queue->runUntil([&] { return first.written >= lengthV1 * 6 / 10; }, patience));
  first.download->cancel();
  ASSERT_TRUE(queue->runUntil([&] { return first.result.has_value(); }, patience));
  first.download.reset();
  const auto kept = morvane::DownloadCache::open(cacheFolder)->download();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->whole);
  EXPECT_EQ(kept->length, lengthV1 * 6 / 10);
  EXPECT_EQ(kept->validator, etagV1);

  file_.served = 0;
  Launch second;
  launch(second);
  ASSERT_TRUE(queue->runUntil([&] { return second.result.has_value(); }, patience));
  ASSERT_TRUE(*second.result) << second.result->error().error.localizedDescription;
  EXPECT_EQ(file_.requests().back().range, "bytes=" + std::to_string(lengthV1 * 6 / 10) + "-");
  EXPECT_EQ(file_.requests().back().ifRange, etagV1);
  EXPECT_EQ(file_.served.load(), lengthV1 - lengthV1 * 6 / 10) << "only the rest is served";
  EXPECT_EQ(second.result->value().file, cacheFolder / "download.zip");
  EXPECT_EQ(second.result->value().sha512Base64, digest);
  EXPECT_TRUE(readFile(second.result->value().file) == fileV1);
  second.download.reset();

  const std::size_t requests = file_.requests().size();
  Launch third;
  launch(third);
  ASSERT_TRUE(queue->runUntil([&] { return third.result.has_value(); }, patience));
  ASSERT_TRUE(*third.result);
  EXPECT_EQ(third.result->value().sha512Base64, digest);
  EXPECT_EQ(file_.requests().size(), requests) << "a whole file kept is not fetched";
  third.download.reset();
  EXPECT_EQ(leftInTemporaryFolder(), std::vector<std::string>{});
  std::vector<std::string> inCache;
  for (const auto& entry : fs::directory_iterator(cacheFolder)) inCache.push_back(entry.path().filename());
  std::sort(inCache.begin(), inCache.end());
  EXPECT_EQ(inCache, (std::vector<std::string>{"download.record", "download.zip"}));
}

}  // namespace
}  // namespace morvane::platform
