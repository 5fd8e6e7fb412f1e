// An update from the blocks of the archive installed last, against a real
// HTTPS server: the blockmap, the Range requests of the changed runs on one
// connection, and each way it can fail, which downloads the archive whole.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "download/archive_download.h"
#include "download/download_cache.h"
#include "https_test_server.h"
#include "platform/digest.h"
#include "platform/main_queue.h"
#include "support/files.h"
#include "support/gzip.h"
#include "tls_fixture.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::readFile;
using test_support::writeFile;

constexpr std::size_t kBlock = 8 * 1024;
constexpr std::size_t kBlocks = 40;

std::string pattern(std::size_t size, unsigned salt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 509 + salt) % 256);
  return bytes;
}

// The old archive, and the new one with blocks 3, 4 and 20 changed.
const std::string kOld = pattern(kBlocks * kBlock, 1);
const std::string kNew = [] {
  std::string bytes = kOld;
  for (const std::size_t block : {3, 4, 20}) bytes.replace(block * kBlock, kBlock, pattern(kBlock, 50 + block));
  return bytes;
}();

// Fixed blocks of kBlock bytes, each named by the SHA-512 of its bytes.
std::string blockmapOf(const std::string& archive) {
  std::string checksums;
  std::string sizes;
  for (std::size_t offset = 0; offset < archive.size(); offset += kBlock) {
    const std::string block = archive.substr(offset, kBlock);
    checksums += (checksums.empty() ? "\"" : ",\"") + *platform::sha512Base64OfBytes(block) + "\"";
    sizes += (sizes.empty() ? "" : ",") + std::to_string(block.size());
  }
  const auto gz = test_support::gzip(R"({"version":"2","files":[{"name":"file","offset":0,"checksums":[)" +
                                     checksums + R"(],"sizes":[)" + sizes + "]}]}");
  return std::string(reinterpret_cast<const char*>(gz.data()), gz.size());
}

struct Request {
  std::string path;
  std::string range;
  int port;
};

struct Case {
  std::string name;
  // What the server does.
  std::function<std::optional<std::string>()> blockmap;  // none: 404
  bool ignoresRanges = false;
  // What the client asks, in order: path and Range.
  std::vector<std::pair<std::string, std::string>> asked;
  bool blockmapKept;
  bool validators = true;  // an ETag with each reply of the archive
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DifferentialTest : public ::testing::TestWithParam<Case> {
 protected:
  DifferentialTest() : tls_(test_support::TlsFixture::create(folder_.path())), server_(tls_) {
    server_.routes().Get("/new.zip", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      if (GetParam().validators) res.set_header("ETag", "\"new\"");
      if (GetParam().ignoresRanges && req.has_header("Range")) {
        res.status = 200;
        res.set_chunked_content_provider("application/zip", [](std::size_t, httplib::DataSink& sink) {
          sink.write(kNew.data(), kNew.size());
          sink.done();
          return true;
        });
        return;
      }
      res.set_content(kNew, "application/zip");
    });
    server_.routes().Get("/new.zip.blockmap", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      const auto body = GetParam().blockmap();
      if (!body) {
        res.status = 404;
        res.set_content("<html>404 Not Found</html>", "text/html");
        return;
      }
      res.set_content(*body, "application/octet-stream");
    });
    server_.start();
  }
  ~DifferentialTest() override { server_.stop(); }

  void note(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.path, req.get_header_value("Range"), req.remote_port});
  }

  // The cache with 1.0's archive installed, with its blockmap.
  std::shared_ptr<DownloadCache> cacheWithTheOldArchive() {
    fs::create_directories(cacheFolder_);
    writeFile(cacheFolder_ / "installed.zip", kOld);
    writeFile(cacheFolder_ / "installed.blockmap", blockmapOf(kOld));
    writeFile(cacheFolder_ / "installed.record", "morvane-installer-cache 1\nurl " + server_.url("/old.zip") +
                                                     "\nsha512 " + *platform::sha512Base64OfBytes(kOld) +
                                                     "\nsize " + std::to_string(kOld.size()) +
                                                     "\nvalidator \nwhole 1\n");
    return DownloadCache::open(cacheFolder_);
  }

  test_support::TemporaryFolder folder_{"differential-download-test-"};
  const fs::path cacheFolder_ = folder_ / "Caches" / "com.morvane.installer";
  test_support::TlsFixture tls_;
  test_support::HttpsTestServer server_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

TEST_P(DifferentialTest, WritesTheNewArchiveOrFallsBackToTheWholeOnce) {
  const Case& c = GetParam();
  auto cache = cacheWithTheOldArchive();
  ASSERT_TRUE(cache);
  const auto queue = std::make_shared<platform::ManualMainQueue>();
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::optional<DownloadResult> result;
  const std::string digest = *platform::sha512Base64OfBytes(kNew);
  auto download = ArchiveDownload::start(
      server_.url("/new.zip"), static_cast<std::int64_t>(kNew.size()), digest, std::nullopt,
      {queue, platform::UrlSession::factory(tls_.caCertificate.string()), folder_.path(), cache},
      [&](std::int64_t written, std::int64_t expected) { progress.emplace_back(written, expected); },
      [&](DownloadResult r) { result = std::move(r); });
  ASSERT_TRUE(queue->runUntil([&] { return result.has_value(); }, 30s));
  download.reset();

  ASSERT_TRUE(*result) << result->error().error.localizedDescription;
  EXPECT_EQ(result->value().sha512Base64, digest);
  EXPECT_TRUE(readFile(result->value().file) == kNew);
  std::vector<std::pair<std::string, std::string>> asked;
  for (const Request& r : requests_) asked.emplace_back(r.path, r.range);
  EXPECT_EQ(asked, c.asked);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(static_cast<std::int64_t>(kNew.size()),
                                            static_cast<std::int64_t>(kNew.size())));
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()) || c.asked.back().second.empty())
      << "the bar only moves on, but for a fall back to the whole";
  EXPECT_EQ(fs::exists(cacheFolder_ / "download.blockmap"), c.blockmapKept);
  if (c.asked.size() == 3 && !c.asked[1].second.empty() && !c.asked[2].second.empty()) {
    EXPECT_EQ(requests_[1].port, requests_[2].port) << "the second range on the first one's connection";
  }
  EXPECT_TRUE(readFile(cacheFolder_ / "installed.zip") == kOld) << "the old archive is read, never written";
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(cacheFolder_)) files += entry.path().extension() == ".zip";
  EXPECT_EQ(files, 2u) << "two archives at most";
}

const std::string kRange34 = "bytes=" + std::to_string(3 * kBlock) + "-" + std::to_string(5 * kBlock - 1);
const std::string kRange20 = "bytes=" + std::to_string(20 * kBlock) + "-" + std::to_string(21 * kBlock - 1);

INSTANTIATE_TEST_SUITE_P(
    Rows, DifferentialTest,
    ::testing::Values(
        Case{"changed_runs_by_range", [] { return blockmapOf(kNew); }, false,
             {{"/new.zip.blockmap", ""}, {"/new.zip", kRange34}, {"/new.zip", kRange20}}, true},
        Case{"no_blockmap", [] { return std::nullopt; }, false, {{"/new.zip.blockmap", ""}, {"/new.zip", ""}}, false},
        Case{"not_gzip", [] { return std::optional<std::string>("{\"version\":\"2\"}"); }, false,
             {{"/new.zip.blockmap", ""}, {"/new.zip", ""}}, false},
        Case{"does_not_add_up", [] { return blockmapOf(kNew.substr(0, kNew.size() - kBlock)); }, false,
             {{"/new.zip.blockmap", ""}, {"/new.zip", ""}}, false},
        // The blockmap of the old archive: every block copied, another digest.
        Case{"lying_blockmap", [] { return blockmapOf(kOld); }, false, {{"/new.zip.blockmap", ""}, {"/new.zip", ""}},
             false},
        // A 200 to the first range: its body is not read; the whole follows.
        Case{"server_ignores_ranges", [] { return blockmapOf(kNew); }, true,
             {{"/new.zip.blockmap", ""}, {"/new.zip", kRange34}, {"/new.zip", ""}}, true},
        // The whole without a validator: no part can go on, yet the blockmap
        // is the release's and stays for the next update.
        Case{"whole_without_validators", [] { return blockmapOf(kNew); }, true,
             {{"/new.zip.blockmap", ""}, {"/new.zip", kRange34}, {"/new.zip", ""}}, true, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace morvane
