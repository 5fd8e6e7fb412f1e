// UrlSession against an HTTPS server on loopback that serves, stalls, resets,
// redirects and lies about lengths on purpose.

#include "support/scoped_environment.h"
#include "platform/url_session.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <pthread.h>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include <openssl/ssl.h>

#include "https_test_server.h"
#include "support/files.h"
#include "tls_fixture.h"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using morvane::test_support::commandOutput;
using morvane::test_support::HttpsTestServer;
using morvane::test_support::readFile;
using morvane::test_support::TemporaryFolder;
using morvane::test_support::TlsFixture;

// Only a guard against a hung test; nothing here is expected to take this long.
constexpr auto patience = 20s;

// Fills byte i with (i * 7 + i / 251) % 256. The second term keeps the data from repeating every
// 256 bytes: byte 0 is 0 and byte 1 is 7, but byte 256 is (1792 + 1) % 256 = 1. A block that is
// lost, doubled or shifted during a transfer therefore shows up when the bytes are compared.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

const std::string fileBody = pattern(300 * 1024);
// More than twice what a download's writer holds at once (4 MiB).
const std::string largeBody = pattern(9 * 1024 * 1024 + 333);
const std::string pausedBody = pattern(4096);
constexpr auto pauseLength = 3s;
const std::string errorPage = "<html><body><h1>404 Not Found</h1></body></html>";

// Writes `body` in pieces with a short pause between, so that the transfer spans
// several progress intervals.
bool sendInPieces(HttpsTestServer& server, const std::string& body, httplib::DataSink& sink,
                  std::size_t pieces) {
  // Rounds up, so at most `pieces` writes are made. The 307200 bytes of fileBody in 4 pieces give
  // 76800 each; 10 bytes in 4 pieces would go out as 3, 3, 3 and 1.
  const std::size_t piece = (body.size() + pieces - 1) / pieces;
  for (std::size_t offset = 0; offset < body.size(); offset += piece) {
    if (!sink.write(body.data() + offset, std::min(piece, body.size() - offset))) return false;
    // A true result from pause() is taken as a request to stop, so the body is given up here and
    // the caller passes the false on to httplib, which drops the connection.
    if (server.pause(60ms)) return false;
  }
  return true;
}


// 1 MiB of zeros compressed by gzip(1): about a kilobyte on the wire.
const std::string& gzipBody() {
  // The command runs on the first call only. The static string lives until the program ends, so
  // the download table can hold its address, and the route and the expected body are the same
  // bytes.
  static const std::string body = commandOutput("head -c 1048576 /dev/zero | gzip -c");
  return body;
}

// One recorded callback. Progress events fill the three counters, finished events fill location,
// contents and sha512Base64, and a completed event fills error when the task failed. The rest keep
// their defaults. The contents are copied because the file may be gone by the time the test looks.
struct Event {
  enum Kind { progress, finished, completed } kind;
  std::thread::id thread;
  std::int64_t written = 0;
  std::int64_t total = 0;
  std::int64_t expected = 0;
  fs::path location = {};
  std::string contents = {};  // of `location` while the callback ran
  std::string sha512Base64 = {};  // as the session handed it over
  std::optional<Error> error = std::nullopt;
};

// Records every callback; can move the finished file away, cancel on the first
// progress report, or drop the session on completion.
class RecordingDelegate : public DownloadDelegate {
 public:
  void didWriteData(DownloadTask& task, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override {
    // The values are positional, so their order must follow the fields of Event: kind, thread,
    // written, total, expected.
    record({Event::progress, std::this_thread::get_id(), bytesWritten, totalBytesWritten,
            totalBytesExpectedToWrite});
    // Cancelling comes after recording, so the event that set off the cancel is in the list before
    // anything the cancel leads to. It runs inside the callback, on the session's own thread.
    if (cancelOnProgress) task.cancel();
  }

  void didFinishDownloadingTo(DownloadTask&, const fs::path& location, const std::string& sha512Base64) override {
    Event event{Event::finished, std::this_thread::get_id()};
    event.location = location;
    // The file has to be read here, before the rename below takes it from this path and before the
    // callback returns, after which the session may remove it.
    event.contents = readFile(location);
    event.sha512Base64 = sha512Base64;
    // A rename works only within one file system. The tests keep to that by choosing a target
    // under folder_, which also holds the session's temporary folder.
    if (!moveTo.empty()) fs::rename(location, moveTo);
    record(std::move(event));
  }

  void didComplete(DownloadTask&, const Result<void>& result) override {
    Event event{Event::completed, std::this_thread::get_id()};
    if (!result) event.error = result.error();
    // The session is let go before the event is recorded. A test woken by waitForCompletion()
    // therefore knows that this reference is already gone, and that it was dropped on the thread
    // that made the callback.
    if (dropSessionOnCompletion) session.reset();
    record(std::move(event));
  }

  // Returns false when patience runs out. Only the newest event is looked at, so a completion
  // followed by another event would not count as the end.
  bool waitForCompletion() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [this] {
      return !events_.empty() && events_.back().kind == Event::completed;
    });
  }

  // Searches the whole list rather than the last entry, since further events may have been added
  // by the time the waiting thread wakes.
  bool waitForProgress() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [this] {
      return std::any_of(events_.begin(), events_.end(),
                         [](const Event& e) { return e.kind == Event::progress; });
    });
  }

  // Hands out a copy taken under the lock, so a test can walk the events while the session's
  // thread is still adding to them.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  bool cancelOnProgress = false;
  bool dropSessionOnCompletion = false;
  fs::path moveTo;
  std::shared_ptr<UrlSession> session;  // set when the delegate owns its session

 private:
  // The inner scope frees the mutex before waiters are notified, so a woken thread does not run
  // straight into a lock that is still held.
  void record(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class UrlSessionTest : public ::testing::Test {
 protected:
  UrlSessionTest()
      : tls_(TlsFixture::create(folder_.path())), server_(tls_) {
    // The session's files go here, where a test sees what is left of them.
    fs::create_directory(downloads_);
    ::setenv("TMPDIR", downloads_.c_str(), 1);
    // The routes are in place before the server starts, so no request can arrive while the table
    // is still being filled. TMPDIR has been redirected by then too, ahead of the first session a
    // test makes.
    addRoutes();
    server_.start();
    plain_.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(fileBody, "application/zip");
    });
    // Binding is done on this thread, so the port is known before the constructor returns; only
    // the accept loop moves to the other thread. The wait that follows makes sure that loop is
    // running before a test sends a request or the destructor stops it.
    plainPort_ = plain_.bind_to_any_port("127.0.0.1");
    plainThread_ = std::thread([this] { plain_.listen_after_bind(); });
    while (!plain_.is_running()) std::this_thread::sleep_for(1ms);
  }

  // Both servers are stopped in the body, before members go away, because route handlers use the
  // promises and the mutex, which are destroyed ahead of server_. The thread has to be joined,
  // since destroying a joinable std::thread ends the program.
  ~UrlSessionTest() override {
    server_.stop();
    plain_.stop();
    plainThread_.join();
  }

  // A path on the test server; "plain:" and a path on the plain one; or a whole URL.
  std::string resolve(const std::string& path) const {
    // The prefix is tested first and its 6 characters are cut off: "plain:/file" becomes "/file"
    // on the plain server's port. A string with "://" is returned unchanged, and anything else is
    // taken as a path on the HTTPS server.
    if (path.starts_with("plain:")) return plainURL(path.substr(6));
    return path.find("://") != std::string::npos ? path : server_.url(path);
  }

  // The same server without TLS.
  std::string plainURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(plainPort_) + path;
  }

  // SHA-512 in Base64 as the openssl command computes it.
  std::string opensslSha512Base64(const std::string& bytes) const {
    // Written beside downloads_, not inside it, so that it is not counted by
    // leftInTemporaryFolder().
    const fs::path input = folder_ / "digest-input";
    morvane::test_support::writeFile(input, bytes);
    // A SHA-512 digest is 64 bytes, which makes 88 Base64 characters. Without -A openssl would
    // break that over lines and end it with a newline, and the comparison with the session's
    // string would fail.
    return commandOutput("openssl dgst -sha512 -binary '" + input.string() + "' | openssl base64 -A");
  }

  // The order of a directory listing is unspecified, so the result suits a comparison with an
  // empty list but would need sorting before it is compared with several names.
  std::vector<std::string> leftInTemporaryFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads_)) names.push_back(entry.path().filename());
    return names;
  }

  // The default resource time-out of 30 s is longer than patience, so a test that wants to see it
  // strike must pass a smaller value. Without trustTestCA the test authority is left out of the
  // configuration, and the server's certificate then has nothing to vouch for it.
  SessionConfiguration configuration(double requestSeconds = 5, double resourceSeconds = 30,
                                     bool trustTestCA = true) const {
    SessionConfiguration result;
    result.timeoutIntervalForRequest = requestSeconds;
    result.timeoutIntervalForResource = resourceSeconds;
    if (trustTestCA) result.additionalCAFile = tls_.caCertificate.string();
    return result;
  }

  void addRoutes() {
    auto& routes = server_.routes();
    routes.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(fileBody.size(), "application/zip",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return offset == 0 && sendInPieces(server_, fileBody, sink, 4);
                               });
    });
    routes.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/zip",
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         if (!sendInPieces(server_, fileBody, sink, 3)) return false;
                                         sink.done();
                                         return true;
                                       });
    });
    routes.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/file"));
    });
    routes.Get("/redirect-to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plainURL("/file"));
    });
    // The body in pieces of uneven sizes that match neither TLS records nor
    // SHA-512 blocks nor the writer's blocks.
    const auto oddPieces = [](const std::string& body) {
      return [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/zip",
                                 [&body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   static constexpr std::size_t sizes[] = {1, 7, 4093, 65537, 13, 129};
                                   for (std::size_t i = 0; offset < body.size(); ++i) {
                                     const std::size_t piece = std::min(sizes[i % 6], body.size() - offset);
                                     if (!sink.write(body.data() + offset, piece)) return false;
                                     offset += piece;
                                   }
                                   return true;
                                 });
      };
    };
    routes.Get("/odd-pieces", oddPieces(fileBody));
    routes.Get("/odd-pieces-large", oddPieces(largeBody));
    // A redirect whose own response carries a body, which is not the file's.
    routes.Get("/redirect-with-body", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", server_.url("/odd-pieces"));
      res.set_content("<html>moved to the odd pieces</html>", "text/html");
    });
    // A gzip transfer coding: libcurl would inflate a kilobyte to a mebibyte.
    routes.Get("/gzip-transfer-coding", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Transfer-Encoding", "gzip");
      res.set_chunked_content_provider("application/zip", [](std::size_t, httplib::DataSink& sink) {
        if (!sink.write(gzipBody().data(), gzipBody().size())) return false;
        sink.done();
        return true;
      });
    });
    // A gzip content coding: the file is the compressed bytes as published.
    routes.Get("/gzip-content-coding", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzipBody(), "application/zip");
    });
    routes.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(errorPage, "text/html");
    });
    // Announces 100000 bytes, sends 1000, then goes quiet.
    routes.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "application/zip",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(fileBody.data(), 1000);
                                 server_.pause(10s);
                                 return false;
                               });
    });
    // Never idle for long, but never done either.
    routes.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(fileBody.size(), "application/zip",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (!sink.write(fileBody.data() + offset, 100)) return false;
                                 return !server_.pause(100ms);
                               });
    });
    // Sends part of the body, then the connection is reset.
    routes.Get("/reset", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content_provider(
          fileBody.size(), "application/zip",
          [this, &req](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write(fileBody.data(), 20000);
            server_.pause(100ms);  // let the bytes reach the client first
            HttpsTestServer::resetConnection(req);
            return false;
          });
    });
    // Closes the connection in order after fewer bytes than announced.
    routes.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(fileBody.size(), "application/zip",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(fileBody.data(), 5000);
                                 return false;
                               });
    });
    // Keeps writing until the client has gone, then records that it noticed.
    routes.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/zip",
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         while (sink.write(fileBody.data(), 1024)) {
                                           if (server_.pause(20ms)) break;
                                         }
                                         clientGone_.set_value();
                                         return false;
                                       });
    });
    // Half of a small body, a pause of pauseLength, then the rest.
    routes.Get("/pause", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(pausedBody.size(), "text/yaml",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 const std::size_t half = pausedBody.size() / 2;
                                 if (offset != 0 || !sink.write(pausedBody.data(), half)) return false;
                                 pauseBegan_.set_value();
                                 if (server_.pause(pauseLength)) return false;
                                 return sink.write(pausedBody.data() + half, pausedBody.size() - half);
                               });
    });
    // As fast as the client takes it and without end, until the client goes away.
    routes.Get("/flood", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/yaml", [this](std::size_t, httplib::DataSink& sink) {
        static const std::string chunk = pattern(64 * 1024);
        while (sink.write(chunk.data(), chunk.size())) {
          if (server_.pause(0ms)) break;
        }
        clientGone_.set_value();
        return false;
      });
    });
    routes.Get("/headers", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(headersMutex_);
      seenHeaders_ = req.headers;
      seenMethod_ = req.method;
      res.set_content("ok", "text/plain");
    });
  }

  // Declared first because downloads_ and tls_ are made from its path; being first, it is also
  // destroyed last, after the servers and certificates that use it.
  TemporaryFolder folder_{"url-session-test-"};
  const fs::path downloads_ = folder_ / "tmp";
  // Member initialisers run before the constructor's body, so this object is built while TMPDIR
  // still has the value from outside the test.
  test_support::ScopedEnvironment savedTmpdir_{"TMPDIR"};
  // Has to stand before server_, which is constructed from it.
  TlsFixture tls_;
  HttpsTestServer server_;
  httplib::Server plain_;
  int plainPort_ = -1;
  std::thread plainThread_;
  std::promise<void> clientGone_;
  std::promise<void> pauseBegan_;
  std::mutex headersMutex_;
  httplib::Headers seenHeaders_;
  std::string seenMethod_;
};

// ---- download tasks: one table of server behaviours ----

struct DownloadCase {
  const char* name;
  std::string path;  // on the test server, or a whole URL when it has a scheme
  double requestTimeout = 5;
  double resourceTimeout = 30;
  bool trustTestCA = true;
  std::optional<UrlErrorCode> error = std::nullopt;  // none: success
  const std::string* body = nullptr;  // what the finished file holds, on success
  bool lengthKnown = true;
  std::optional<std::int64_t> maximumLength = std::nullopt;
  rlim_t fileSizeLimit = 0;  // while the task runs, no file grows past it; 0: no limit
};

const auto fileLength = static_cast<std::int64_t>(fileBody.size());

// gtest looks this overload up by argument type and uses it to print the parameter; the name alone
// is enough to identify a case.
void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }

class DownloadBehaviour : public UrlSessionTest,
                          public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadBehaviour, ReportsAsTheServerBehaves) {
  const DownloadCase& c = GetParam();
  const std::string url = resolve(c.path);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = UrlSession::make(
      configuration(c.requestTimeout, c.resourceTimeout, c.trustTestCA), delegate);
  std::optional<test_support::FileSizeLimit> limit;
  if (c.fileSizeLimit != 0) limit.emplace(c.fileSizeLimit);
  auto task = session->downloadTaskWithURL(url, c.maximumLength);
  task->resume();
  ASSERT_TRUE(delegate->waitForCompletion());
  session.reset();  // joins the worker: no more events after this
  limit.reset();

  const std::vector<Event> events = delegate->events();
  EXPECT_EQ(task->originalRequestURL(), url);

  // One thread, not this one, for every callback; completion exactly once and last.
  ASSERT_FALSE(events.empty());
  for (const Event& e : events) {
    EXPECT_EQ(e.thread, events.front().thread);
    EXPECT_NE(e.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Event& e) { return e.kind == Event::completed; }),
            1);
  const Event& completion = events.back();
  const auto finished = std::find_if(events.begin(), events.end(),
                                     [](const Event& e) { return e.kind == Event::finished; });
  EXPECT_EQ(leftInTemporaryFolder(), std::vector<std::string>{}) << "the session's file is removed";

  if (c.error) {
    ASSERT_TRUE(completion.error.has_value());
    EXPECT_EQ(completion.error->domain, ErrorDomain::url);
    EXPECT_EQ(completion.error->code, static_cast<int>(*c.error))
        << completion.error->localizedDescription;
    EXPECT_EQ(completion.error->localizedDescription,
              urlError(*c.error).localizedDescription);
    EXPECT_EQ(finished, events.end()) << "no file is handed over after an error";
    return;
  }

  EXPECT_FALSE(completion.error.has_value()) << completion.error->localizedDescription;
  ASSERT_NE(finished, events.end());
  EXPECT_EQ(finished + 2, events.end()) << "finished-downloading comes right before completion";
  ASSERT_NE(c.body, nullptr);
  EXPECT_EQ(finished->contents.size(), c.body->size());
  EXPECT_TRUE(finished->contents == *c.body) << "file bytes differ from the body";
  EXPECT_EQ(finished->sha512Base64, opensslSha512Base64(finished->contents));
  EXPECT_FALSE(fs::exists(finished->location)) << "the session removes what was not moved";

  // Progress rises to the total; the last report carries the whole body.
  std::int64_t previous = 0;
  std::int64_t sum = 0;
  for (auto e = events.begin(); e != finished; ++e) {
    ASSERT_EQ(e->kind, Event::progress);
    EXPECT_GT(e->total, previous);
    EXPECT_EQ(e->written, e->total - previous);
    sum += e->written;
    previous = e->total;
    if (c.lengthKnown) {
      EXPECT_EQ(e->expected, static_cast<std::int64_t>(c.body->size()));
    } else {
      EXPECT_LE(e->expected, 0);
    }
  }
  EXPECT_EQ(previous, static_cast<std::int64_t>(c.body->size()));
  EXPECT_EQ(sum, previous);
}

INSTANTIATE_TEST_SUITE_P(
    Server, DownloadBehaviour,
    ::testing::Values(
        DownloadCase{.name = "content_length", .path = "/file", .body = &fileBody},
        DownloadCase{.name = "chunked", .path = "/chunked", .body = &fileBody,
                     .lengthKnown = false},
        DownloadCase{.name = "redirect", .path = "/redirect", .body = &fileBody},
        DownloadCase{.name = "redirect_to_http", .path = "/redirect-to-http",
                     .error = UrlErrorCode::insecureRedirect},
        DownloadCase{.name = "plain_http_url", .path = "plain:/file", .error = UrlErrorCode::unsupportedURL},
        DownloadCase{.name = "odd_sized_pieces", .path = "/odd-pieces", .body = &fileBody},
        DownloadCase{.name = "odd_sized_pieces_after_a_redirect_with_a_body", .path = "/redirect-with-body",
                     .body = &fileBody},
        DownloadCase{.name = "odd_sized_pieces_beyond_the_writers_ring", .path = "/odd-pieces-large",
                     .body = &largeBody},
        // The file can grow no further a megabyte in, while later blocks are
        // still being handed to the writer.
        DownloadCase{.name = "file_full_mid_stream", .path = "/odd-pieces-large",
                     .error = UrlErrorCode::cannotWriteToFile, .fileSizeLimit = 1024 * 1024 + 123},
        DownloadCase{.name = "gzip_content_coding_kept_as_sent", .path = "/gzip-content-coding",
                     .body = &gzipBody()},
        DownloadCase{.name = "gzip_transfer_coding", .path = "/gzip-transfer-coding",
                     .error = UrlErrorCode::badServerResponse},
        DownloadCase{.name = "as_long_as_the_limit", .path = "/file", .body = &fileBody,
                     .maximumLength = fileLength},
        DownloadCase{.name = "redirected_as_long_as_the_limit", .path = "/redirect", .body = &fileBody,
                     .maximumLength = fileLength},
        DownloadCase{.name = "content_length_over_the_limit", .path = "/file",
                     .error = UrlErrorCode::dataLengthExceedsMaximum, .maximumLength = fileLength - 1},
        DownloadCase{.name = "body_growing_past_the_limit", .path = "/chunked",
                     .error = UrlErrorCode::dataLengthExceedsMaximum, .maximumLength = fileLength - 1},
        DownloadCase{.name = "endless_body_past_the_limit", .path = "/endless",
                     .error = UrlErrorCode::dataLengthExceedsMaximum, .maximumLength = 100000},
        DownloadCase{.name = "not_found_page", .path = "/missing", .body = &errorPage},
        DownloadCase{.name = "stall_beyond_request_timeout", .path = "/stall",
                     .requestTimeout = 1, .error = UrlErrorCode::timedOut},
        DownloadCase{.name = "longer_than_resource_timeout", .path = "/trickle",
                     .requestTimeout = 2, .resourceTimeout = 1,
                     .error = UrlErrorCode::timedOut},
        DownloadCase{.name = "connection_reset", .path = "/reset",
                     .error = UrlErrorCode::networkConnectionLost},
        DownloadCase{.name = "shorter_than_content_length", .path = "/short",
                     .error = UrlErrorCode::incompleteBody},
        DownloadCase{.name = "unknown_host", .path = "https://nonexistent.invalid/update.zip",
                     .error = UrlErrorCode::cannotFindHost},
        DownloadCase{.name = "untrusted_certificate", .path = "/file", .trustTestCA = false,
                     .error = UrlErrorCode::serverCertificateUntrusted},
        DownloadCase{.name = "nothing_listening", .path = "https://127.0.0.1:1/update.zip",
                     .error = UrlErrorCode::cannotConnectToHost}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- download tasks: lifecycle ----

TEST_F(UrlSessionTest, MovedFileStaysWhereTheDelegatePutIt) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->moveTo = folder_ / "kept.zip";
  auto session = UrlSession::make(configuration(), delegate);
  // The returned task is dropped at the end of this statement, so the test also relies on a
  // resumed transfer going on without the caller holding it.
  session->downloadTaskWithURL(server_.url("/file"), std::nullopt)->resume();
  ASSERT_TRUE(delegate->waitForCompletion());
  EXPECT_EQ(readFile(folder_ / "kept.zip"), fileBody);
}

TEST_F(UrlSessionTest, CancelCompletesWithCancelledAndHandsNoFile) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->cancelOnProgress = true;
  auto session = UrlSession::make(configuration(), delegate);
  // After its first 1000 bytes /stall goes quiet, so the cancel has to take effect without more
  // data to wake the transfer. Had it been overlooked, the 5 s request time-out would have ended
  // the task with another error.
  session->downloadTaskWithURL(server_.url("/stall"), std::nullopt)->resume();
  ASSERT_TRUE(delegate->waitForCompletion());

  const auto events = delegate->events();
  ASSERT_TRUE(events.back().error.has_value());
  EXPECT_TRUE(events.back().error->isCancelled());
  EXPECT_EQ(events.back().error->localizedDescription, urlError(UrlErrorCode::cancelled).localizedDescription);
  EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                           [](const Event& e) { return e.kind == Event::finished; }));
}

TEST_F(UrlSessionTest, CancelBeforeResumeCompletesWithCancelled) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = UrlSession::make(configuration(), delegate);
  auto task = session->downloadTaskWithURL(server_.url("/file"), std::nullopt);
  task->cancel();
  task->resume();
  ASSERT_TRUE(delegate->waitForCompletion());
  const auto events = delegate->events();
  // The completion must be the only event: a task cancelled ahead of resume() reports no progress
  // and no file.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].error.has_value());
  EXPECT_TRUE(events[0].error->isCancelled());
}

TEST_F(UrlSessionTest, NothingIsCalledAfterTheSessionIsDestroyed) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = UrlSession::make(configuration(), delegate);
  auto gone = clientGone_.get_future();
  session->downloadTaskWithURL(server_.url("/endless"), std::nullopt)->resume();
  ASSERT_TRUE(delegate->waitForProgress());

  // Destroys the session in mid-transfer. The count is taken right after, when the worker should
  // have ended, and serves as the mark that must not move.
  session.reset();
  const std::size_t seenAtDestruction = delegate->events().size();
  // The server keeps sending until its writes fail: by then the transfer is
  // gone for good, and any late callback would have had its chance.
  ASSERT_EQ(gone.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(delegate->events().size(), seenAtDestruction);
  // A transfer cut off by destroying its session ends silently: not even a completion with the
  // cancelled error is delivered.
  for (const Event& e : delegate->events()) EXPECT_EQ(e.kind, Event::progress);
}

// The delegate owns its session and lets go of it inside a callback: the
// session is then destroyed on its own worker thread, which must not join itself.
TEST_F(UrlSessionTest, SessionReleasedInsideItsOwnCallback) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->dropSessionOnCompletion = true;
  // Making the session needs the delegate first, so ownership is closed in a second step: the
  // object that receives the callbacks now holds the session that makes them.
  delegate->session = UrlSession::make(configuration(), delegate);
  delegate->session->downloadTaskWithURL(server_.url("/file"), std::nullopt)->resume();
  ASSERT_TRUE(delegate->waitForCompletion());
  EXPECT_FALSE(delegate->events().back().error.has_value());
}

// The worker holds the last reference to the delegate while calling it, and
// the delegate owns the session: both go on the worker thread.
TEST_F(UrlSessionTest, DelegateAndSessionDestroyedOnTheWorker) {
  // A delegate that owns its session, holds the worker inside the first progress callback until
  // told to go on, and reports which thread its destructor ran on.
  struct Owner : DownloadDelegate {
    std::promise<std::thread::id> destroyedOn;
    std::promise<void> inCallback;
    std::shared_future<void> release;
    std::shared_ptr<UrlSession> session;
    // /endless brings many progress reports and inCallback can be set only once, so later reports
    // return at once. A plain bool will do because the callbacks come on a single thread.
    bool signalled = false;
    ~Owner() override {
      // Released before the promise is set, so the test wakes only after this reference to the
      // session has been dropped on the thread it is told about.
      session.reset();
      destroyedOn.set_value(std::this_thread::get_id());
    }
    void didWriteData(DownloadTask&, std::int64_t, std::int64_t, std::int64_t) override {
      if (signalled) return;
      signalled = true;
      inCallback.set_value();
      // Keeps the worker in the middle of a callback, and so keeps its reference to the delegate
      // alive, while the test gives up its own.
      release.wait();
    }
    void didFinishDownloadingTo(DownloadTask&, const fs::path&, const std::string&) override {}
    void didComplete(DownloadTask&, const Result<void>&) override {}
  };

  std::promise<void> releaseNow;
  auto owner = std::make_shared<Owner>();
  owner->release = releaseNow.get_future().share();
  // Both futures are taken now because the test may not touch the owner after giving up its
  // reference. Their shared state outlives the promises, so the value set in the destructor can
  // still be read.
  auto destroyedOn = owner->destroyedOn.get_future();
  auto inCallback = owner->inCallback.get_future();
  owner->session = UrlSession::make(configuration(), owner);
  owner->session->downloadTaskWithURL(server_.url("/endless"), std::nullopt)->resume();

  ASSERT_EQ(inCallback.wait_for(patience), std::future_status::ready);
  owner.reset();  // the worker's reference is now the last one
  // Must follow owner.reset(). Released earlier, the worker could let go first, and the owner
  // would then be destroyed on the test's thread.
  releaseNow.set_value();
  ASSERT_EQ(destroyedOn.wait_for(patience), std::future_status::ready);
  EXPECT_NE(destroyedOn.get(), std::this_thread::get_id());
}

// A $TMPDIR whose folders are not made yet: the session makes them for its file.
TEST_F(UrlSessionTest, DownloadIntoATemporaryFolderNotMadeYet) {
  // Three levels are missing, so making only the last folder would not be enough. This replaces
  // the TMPDIR set by the fixture and is in force before the session is made.
  const fs::path missing = folder_ / "not" / "made" / "yet";
  ::setenv("TMPDIR", missing.c_str(), 1);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = UrlSession::make(configuration(), delegate);
  session->downloadTaskWithURL(server_.url("/file"), std::nullopt)->resume();
  ASSERT_TRUE(delegate->waitForCompletion());
  const auto events = delegate->events();
  EXPECT_FALSE(events.back().error.has_value()) << events.back().error->localizedDescription;
  // Guards the index below: the event before the completion is expected to be the finished one,
  // and with fewer than two events size() - 2 would wrap around.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].location.parent_path(), missing);
  EXPECT_TRUE(events[events.size() - 2].contents == fileBody);
}

// A server that speaks nothing newer than TLS 1.1 is refused. The server is
// allowed to offer it (security level 0); the client's floor is TLS 1.2.
TEST_F(UrlSessionTest, ServerOfferingOnlyTls11IsRefused) {
  // Uses the same certificates that configuration() trusts, so the protocol version is the only
  // reason left for the handshake to fail.
  HttpsTestServer old(tls_);
  SSL_CTX* context = old.sslContext();
  SSL_CTX_set_security_level(context, 0);
  // Minimum and maximum together pin the server to one version. The OpenSSL setters return 1 on
  // success; a refused setting must stop the test, or the handshake might fail or succeed for
  // another reason.
  ASSERT_EQ(SSL_CTX_set_min_proto_version(context, TLS1_1_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0"), 1);
  old.routes().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(fileBody, "application/zip");
  });
  old.start();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = UrlSession::make(configuration(), delegate);
  session->downloadTaskWithURL(old.url("/file"), std::nullopt)->resume();
  ASSERT_TRUE(delegate->waitForCompletion());
  const auto events = delegate->events();
  ASSERT_TRUE(events.back().error.has_value());
  EXPECT_EQ(events.back().error->code, static_cast<int>(UrlErrorCode::secureConnectionFailed))
      << events.back().error->localizedDescription;
}

// ---- data tasks ----

// The reply as an error and a body, the way the cases below state it: a
// failure's bytes travel beside its error, a success has no error.
DataCompletion asErrorAndBody(std::function<void(std::optional<Error>, std::optional<std::string>)> completion) {
  // The callback is moved into the returned lambda because it runs later, on the session's thread,
  // after this function has returned.
  return [completion = std::move(completion)](DataReply reply) {
    if (reply) {
      // The reply is taken by value, so its body can be moved out instead of copied.
      completion(std::nullopt, std::move(reply.value()));
    } else {
      completion(reply.error().error, reply.error().partialBody);
    }
  };
}

struct DataCase {
  const char* name;
  std::string path;
  double timeout = 5;
  std::optional<UrlErrorCode> error = std::nullopt;
  // Compared even when an error is expected. Empty means that no body may be handed over at all,
  // which is not the same as a body of zero bytes.
  std::optional<std::string> body = std::nullopt;
  std::optional<std::int64_t> maximumBodyLength = std::nullopt;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class DataBehaviour : public UrlSessionTest, public ::testing::WithParamInterface<DataCase> {};

// Runs one row of the data table: sends the request, waits for the single completion and compares
// error and body with the case. The completion also notes its thread, which must not be the
// caller's.
TEST_P(DataBehaviour, CompletesWithErrorOrBody) {
  const DataCase& c = GetParam();
  const std::string url = resolve(c.path);
  auto session = UrlSession::make(configuration());

  std::promise<std::tuple<std::optional<Error>, std::optional<std::string>, std::thread::id>> result;
  auto future = result.get_future();
  Request request{url, c.timeout, CachePolicy::reloadIgnoringLocalAndRemoteCacheData, c.maximumBodyLength};
  session
      ->dataTaskWithRequest(request,
                            asErrorAndBody([&result](std::optional<Error> error, std::optional<std::string> body) {
                              result.set_value({std::move(error), std::move(body),
                                                std::this_thread::get_id()});
                            }))
      ->resume();
  ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
  const auto [error, body, thread] = future.get();

  EXPECT_NE(thread, std::this_thread::get_id());
  if (c.error) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, static_cast<int>(*c.error)) << error->localizedDescription;
  } else {
    EXPECT_FALSE(error.has_value()) << error->localizedDescription;
  }
  // Compares the optionals as a whole, so both a missing body and an unexpected one fail the test,
  // with or without an error.
  EXPECT_EQ(body, c.body);
}

// Same server behaviours as for downloads, with the body held in memory. A time-out keeps the 1000
// bytes received so far, while exceeding the limit leaves no body: 307200 bytes pass a limit of
// 307200, and with 307199 nothing is delivered.
INSTANTIATE_TEST_SUITE_P(
    Server, DataBehaviour,
    ::testing::Values(
        DataCase{.name = "body", .path = "/file", .body = fileBody},
        DataCase{.name = "not_found_page", .path = "/missing", .body = errorPage},
        DataCase{.name = "redirect", .path = "/redirect", .body = fileBody},
        DataCase{.name = "unknown_host", .path = "https://nonexistent.invalid/latest-mac.yml",
                 .error = UrlErrorCode::cannotFindHost},
        DataCase{.name = "unsupported_scheme", .path = "ftp://127.0.0.1/latest-mac.yml",
                 .error = UrlErrorCode::unsupportedURL},
        DataCase{.name = "plain_http_url", .path = "plain:/file", .error = UrlErrorCode::unsupportedURL},
        DataCase{.name = "redirect_to_http", .path = "/redirect-to-http", .error = UrlErrorCode::insecureRedirect},
        DataCase{.name = "gzip_transfer_coding", .path = "/gzip-transfer-coding",
                 .error = UrlErrorCode::badServerResponse},
        DataCase{.name = "malformed_url", .path = "https://", .error = UrlErrorCode::badURL},
        // The bytes that came before the time-out travel with the error.
        DataCase{.name = "stall_beyond_request_timeout", .path = "/stall", .timeout = 1,
                 .error = UrlErrorCode::timedOut, .body = fileBody.substr(0, 1000)},
        DataCase{.name = "body_as_long_as_allowed", .path = "/file", .body = fileBody,
                 .maximumBodyLength = static_cast<std::int64_t>(fileBody.size())},
        // Nothing of a body over the limit is handed on, not even its start.
        DataCase{.name = "body_one_byte_longer_than_allowed", .path = "/file",
                 .error = UrlErrorCode::dataLengthExceedsMaximum,
                 .maximumBodyLength = static_cast<std::int64_t>(fileBody.size()) - 1},
        DataCase{.name = "redirected_body_as_long_as_allowed", .path = "/redirect", .body = fileBody,
                 .maximumBodyLength = static_cast<std::int64_t>(fileBody.size())}),
    [](const auto& info) { return std::string(info.param.name); });

// A body without end stops at the limit: the task ends on its own, stops
// reading (the server sees the client go), and what it held stays bounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool builtWithSanitizer = true;
#else
constexpr bool builtWithSanitizer = false;
#endif

TEST_F(UrlSessionTest, EndlessBodyEndsAtTheLimit) {
  // 64 MiB is 1024 chunks of the 64 KiB that /flood sends. A body of exactly the limit is allowed,
  // so it takes data from the next chunk to end the task.
  constexpr std::int64_t limit = 64 * 1024 * 1024;
  const auto peakResidentBytes = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is a high-water mark for the whole process and does not fall when memory is freed,
    // so the difference of two readings tells how far the peak rose in between.
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
  };
  const std::int64_t peakBefore = peakResidentBytes();
  auto session = UrlSession::make(configuration());
  std::promise<std::pair<std::optional<Error>, std::optional<std::string>>> result;
  Request request{server_.url("/flood"), 5, CachePolicy::reloadIgnoringLocalAndRemoteCacheData, limit};
  session
      ->dataTaskWithRequest(request,
                            asErrorAndBody([&result](std::optional<Error> error, std::optional<std::string> body) {
                              result.set_value({std::move(error), std::move(body)});
                            }))
      ->resume();
  // Taking the future after the task has started is fine: a value set earlier waits in the
  // promise's shared state. The same holds for clientGone_ below.
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
  const auto [error, body] = future.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, static_cast<int>(UrlErrorCode::dataLengthExceedsMaximum)) << error->localizedDescription;
  EXPECT_FALSE(body.has_value());
  EXPECT_EQ(clientGone_.get_future().wait_for(patience), std::future_status::ready);
  const std::int64_t grown = peakResidentBytes() - peakBefore;
  RecordProperty("peak_growth_mib", static_cast<int>(grown / (1024 * 1024)));
  // The kept body, its last reallocation and the transfer's buffers; not the
  // stream. Under a sanitizer freed memory stays held (ASan's quarantine) or
  // shadowed (TSan), so the bound is only meaningful in a plain build.
  if (!builtWithSanitizer) {
    // Four times the limit is 256 MiB.
    EXPECT_LT(grown, 4 * limit);
  }
}

TEST_F(UrlSessionTest, DataTaskSendsAPlainGetWithoutCacheHeaders) {
  auto session = UrlSession::make(configuration());
  std::promise<std::optional<std::string>> body;
  Request request{server_.url("/headers"), 5, CachePolicy::reloadIgnoringLocalAndRemoteCacheData};
  session
      ->dataTaskWithRequest(request, asErrorAndBody([&body](std::optional<Error>, std::optional<std::string> b) {
        body.set_value(std::move(b));
      }))
      ->resume();
  auto future = body.get_future();
  ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(future.get(), "ok");

  // The reply has arrived, but the members belong to the handler's thread as well, so reading them
  // keeps to the same lock.
  std::lock_guard lock(headersMutex_);
  EXPECT_EQ(seenMethod_, "GET");
  EXPECT_EQ(seenHeaders_.count("Cache-Control"), 0u);
  EXPECT_EQ(seenHeaders_.count("Pragma"), 0u);
}

// While a data task's body pauses, its worker waits for the socket instead
// of polling: across the pause the worker's CPU time stays a small part of the
// wall time. A worker that polls without waiting burns about all of it, and
// more load on the machine only lowers its share, never the waiting one's.
TEST_F(UrlSessionTest, DataTaskWaitsThroughAPauseInItsBody) {
  using Seconds = std::chrono::duration<double>;
  // Reads any POSIX clock as seconds: 1 s and 500000000 ns give 1.5. It serves both for the
  // worker's clock read from the test thread and for the calling thread's own clock.
  const auto cpuTime = [](clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return Seconds(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
  };
  auto session = UrlSession::make(configuration());

  // The worker's CPU clock, taken from inside a first completion on it.
  std::promise<clockid_t> workerClock;
  // This request exists only to get code running on the worker. pthread_self() there names the
  // worker, and the clock id it yields can be read from another thread while the worker lives. The
  // test counts on the session using that same thread for the second task.
  session
      ->dataTaskWithRequest(Request{server_.url("/headers")},
                            asErrorAndBody([&workerClock](std::optional<Error>, std::optional<std::string>) {
                              clockid_t clock{};
                              ::pthread_getcpuclockid(::pthread_self(), &clock);
                              workerClock.set_value(clock);
                            }))
      ->resume();
  auto clockFuture = workerClock.get_future();
  ASSERT_EQ(clockFuture.wait_for(patience), std::future_status::ready);
  const clockid_t clock = clockFuture.get();

  // What the second completion saw. Both clocks are read inside the completion, so the time the
  // test thread needs to wake up is not counted.
  struct End {
    std::optional<Error> error;
    std::optional<std::string> body;
    Seconds cpu;
    Clock::time_point wall;
  };
  std::promise<End> ended;
  session
      ->dataTaskWithRequest(Request{server_.url("/pause")},
                            asErrorAndBody([&ended, &cpuTime](std::optional<Error> error, std::optional<std::string> body) {
                              ended.set_value({std::move(error), std::move(body), cpuTime(CLOCK_THREAD_CPUTIME_ID),
                                               Clock::now()});
                            }))
      ->resume();
  // Only once the server has begun its pause are the starting values read, which leaves
  // connecting, the TLS handshake and the first half of the body out of the measurement.
  ASSERT_EQ(pauseBegan_.get_future().wait_for(patience), std::future_status::ready);
  const Seconds cpuBefore = cpuTime(clock);
  const auto wallBefore = Clock::now();
  auto endFuture = ended.get_future();
  ASSERT_EQ(endFuture.wait_for(patience), std::future_status::ready);
  const End end = endFuture.get();

  EXPECT_FALSE(end.error.has_value()) << end.error->localizedDescription;
  EXPECT_EQ(end.body, pausedBody);
  const Seconds wall = end.wall - wallBefore;
  const Seconds cpu = end.cpu - cpuBefore;
  RecordProperty("worker_cpu_ms", static_cast<int>(cpu.count() * 1000));
  RecordProperty("wall_ms", static_cast<int>(wall.count() * 1000));
  // At least 2.4 s of the 3 s must lie between the readings. The margin allows for the test thread
  // waking late, after the pause has begun.
  EXPECT_GE(wall, pauseLength * 0.8);
  // A waiting worker needs a few milliseconds here, a polling one nearly all of it.
  EXPECT_LT(cpu.count(), 0.10 * wall.count())
      << "the worker used " << cpu.count() << " s of CPU in " << wall.count() << " s";
}

// Needs no test server: the reserved .invalid name fails on lookup, which is enough to show that
// the shared session runs a task to its completion.
TEST(SharedUrlSession, IsOneSessionThatCompletesDataTasks) {
  auto session = UrlSession::shared();
  EXPECT_EQ(session, UrlSession::shared());
  std::promise<std::optional<Error>> result;
  session
      ->dataTaskWithRequest(Request{"https://nonexistent.invalid/latest-mac.yml"},
                            asErrorAndBody([&result](std::optional<Error> error, std::optional<std::string> body) {
                              // A failed lookup brings no bytes, so the partial body beside the
                              // error has to be absent, not merely empty.
                              EXPECT_FALSE(body.has_value());
                              result.set_value(std::move(error));
                            }))
      ->resume();
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
  const auto error = future.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->localizedDescription, urlError(UrlErrorCode::cannotFindHost).localizedDescription);
}

}  // namespace
}  // namespace morvane::platform
