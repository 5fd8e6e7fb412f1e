// What the user sees when the network or the update server misbehaves: the
// controller with the real UrlSession against an HTTPS server on loopback.
// Time-outs are shortened by the session factory; the controller itself asks
// for 60 s and 1800 s (checked in the unit tests).

#include <gtest/gtest.h>

#include <random>
#include <sys/socket.h>
#include <netinet/in.h>

#include "https_test_server.h"
#include "installer/installer_controller.h"
#include "installer/messages.h"
#include "support/case_name.h"
#include "support/fake_tools.h"
#include "support/files.h"
#include "support/recording_view.h"
#include "support/test_product.h"
#include "tls_fixture.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using Handler = std::function<void(test_support::HttpsTestServer&, const httplib::Request&, httplib::Response&)>;

// The url is a bare file name, and the archive route in SetUp sits beside the manifest's under
// /updates/, so this name and the one in that route must change together.
const std::string kManifest = "version: 2.0.1\nfiles:\n  - url: MORVANE-2.0.1-mac.zip\n    sha512: AAAA\n";
// Its size is what the archive handlers announce. It has to exceed what partial() sends, 20000
// bytes at most, and to keep trickle() busy past the total time-out: 100 bytes every 100 ms would
// need about 200 s.
const std::string kBody(200000, 'z');

enum class Origin { testServer, closedPort, unknownHost };
// systemOnly withholds the test CA from both sessions, so the server's certificate comes from an
// issuer they do not know.
enum class Trust { testCA, systemOnly };

// The archive handler also decides how far the test goes: with one, the fetch must succeed and the
// install is started; without one, the outcome of the fetch is what gets compared.
struct FaultCase {
  const char* name;
  Handler manifest;
  Handler archive;  // none: the fault is in the fetch
  std::string expectedStatus;
  std::string expectedDetail;
  Origin origin = Origin::testServer;
  Trust trust = Trust::testCA;
};
// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

Handler serve(std::string body, int status = 200, std::string type = "text/yaml") {
  // Captures by copy, because the handler is kept in the parameter table and runs long after
  // serve() has returned.
  return [=](test_support::HttpsTestServer&, const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, type);
  };
}
// The target is a function because the table is built before a server exists; the address can be
// asked for once a request arrives.
Handler redirectTo(std::function<std::string(test_support::HttpsTestServer&)> target) {
  return [=](test_support::HttpsTestServer& server, const httplib::Request&, httplib::Response& response) {
    response.set_redirect(target(server));
  };
}
// Announces the whole body, sends `sent` bytes, then does `after`.
Handler partial(std::size_t sent,
                std::function<void(test_support::HttpsTestServer&, const httplib::Request&)> after) {
  // httplib calls the inner provider after this handler has returned, while it writes the
  // response. The request is still alive then, so it may be held by reference; `sent` and `after`
  // are copied.
  return [=](test_support::HttpsTestServer& server, const httplib::Request& request, httplib::Response& response) {
    response.set_content_provider(kBody.size(), "application/zip",
                                  [=, &server, &request](std::size_t, std::size_t, httplib::DataSink& sink) {
                                    sink.write(kBody.data(), sent);
                                    after(server, request);
                                    // False makes httplib give up the response with fewer bytes
                                    // sent than the 200000 announced, which is how the client can
                                    // tell that the body is cut short.
                                    return false;
                                  });
  };
}
Handler trickle() {
  return [](test_support::HttpsTestServer& server, const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(kBody.size(), "application/zip",
                                  [&server](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // `offset` counts the bytes already sent, so the pieces are
                                    // 0-99, 100-199 and so on. 200000 is a multiple of 100, so
                                    // even the last piece would stay inside kBody.
                                    if (!sink.write(kBody.data() + offset, 100)) return false;
                                    // Gaps of 100 ms stay far below the 2 s idle limit, so it is
                                    // the 4 s total limit that has to end the transfer, after
                                    // roughly 40 pieces or 4000 bytes.
                                    return !server.pause(100ms);
                                  });
  };
}
// A manifest that parses, followed by comment lines without end, sent as fast
// as the client takes them: nothing of it may be taken for a manifest.
Handler endlessManifest() {
  return [](test_support::HttpsTestServer& server, const httplib::Request&, httplib::Response& response) {
    // Chunked encoding announces no length, so the client cannot refuse the body by its size up
    // front.
    response.set_chunked_content_provider("text/yaml", [&server](std::size_t offset, httplib::DataSink& sink) {
      // Built once and reused by later calls. Lines of 45 bytes are added until 65536 is reached,
      // giving 1457 lines or 65565 bytes, so a block ends on a whole line and the next one starts
      // a new YAML comment.
      static const std::string padding = [] {
        std::string lines;
        while (lines.size() < 65536) lines += "# padding line of a manifest that never ends\n";
        return lines;
      }();
      // The offset is 0 on the first call alone, so the manifest is sent once, ahead of the
      // padding.
      if (offset == 0 && !sink.write(kManifest.data(), kManifest.size())) return false;
      // The stream goes on until a write fails, as it does once the client has hung up, or pause()
      // returns true.
      return sink.write(padding.data(), padding.size()) && !server.pause(0ms);
    });
  };
}
std::string binaryBytes() {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string bytes(4096, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel to pick a free one; getsockname below reads back
  // which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // bound, never listened on, now free: connections are refused
  return ntohs(address.sin_port);
}

class ControllerFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp / "tls");
    std::filesystem::create_directories(temp / "tmp");
    tls = test_support::TlsFixture::create(temp / "tls");
    server = std::make_unique<test_support::HttpsTestServer>(tls);
    const FaultCase& c = GetParam();
    // The case is copied into the handler, while the server is looked up through `this` when a
    // request comes in.
    server->routes().Get("/updates/latest-mac.yml", [this, c](const httplib::Request& q, httplib::Response& r) {
      c.manifest(*server, q, r);
    });
    if (c.archive) {
      server->routes().Get("/updates/MORVANE-2.0.1-mac.zip",
                           [this, c](const httplib::Request& q, httplib::Response& r) { c.archive(*server, q, r); });
    }
    // Redirects to itself, so following it ends when the client gives up. The redirect loop case
    // enters here from the manifest route.
    server->routes().Get("/loop", [this](const httplib::Request&, httplib::Response& r) {
      r.set_redirect(server->url("/loop"));
    });
    server->start();
  }
  void TearDown() override {
    controller.reset();
    server->stop();
  }

  // Declared first and so destroyed last: the certificates and the controller's temporary folder
  // outlast the members that use them. `temp` is initialised from it and must stay below it.
  const test_support::TemporaryFolder folder{"morvane-faults-"};
  const std::filesystem::path temp = folder.path();
  test_support::TlsFixture tls;
  std::unique_ptr<test_support::HttpsTestServer> server;
  test_support::RecordingView view;
  std::shared_ptr<platform::ManualMainQueue> queue = std::make_shared<platform::ManualMainQueue>();
  test_support::FakeTools tools;
  std::shared_ptr<InstallerController> controller;
};

TEST_P(ControllerFaultTest, ShowsItsMessage) {
  const FaultCase& c = GetParam();
  std::string origin = server->origin();
  // The test server runs in this case and the next as well, but the product points elsewhere, so
  // the case's manifest handler is not reached.
  if (c.origin == Origin::closedPort) origin = "https://127.0.0.1:" + std::to_string(closedPort());
  // The .invalid top-level domain is reserved and has no hosts, so the lookup fails on any
  // correctly behaving resolver.
  if (c.origin == Origin::unknownHost) origin = "https://updates.nonexistent.invalid";
  const std::string ca = c.trust == Trust::testCA ? tls.caCertificate.string() : std::string();

  // The fetch session gets the CA but no short time-outs; those apply to the sessions the factory
  // below makes for downloads.
  platform::SessionConfiguration fetchConfiguration;
  fetchConfiguration.additionalCAFile = ca;
  const platform::DownloadSessionFactory shortTimeOuts =
      [ca](const platform::SessionConfiguration& requested, std::weak_ptr<platform::DownloadDelegate> delegate) {
        // Starts from what the controller asked for and overrides three fields, so its other
        // settings stay in force.
        platform::SessionConfiguration configuration = requested;
        // The stalled archive pauses for 10 s, so this 2 s limit strikes first, ahead of the 4 s
        // total. Both must stay well below the 20 s that the test waits.
        configuration.timeoutIntervalForRequest = 2;
        configuration.timeoutIntervalForResource = 4;
        configuration.additionalCAFile = ca;
        return platform::UrlSession::make(configuration, std::move(delegate));
      };
  // Nothing is installed; no fault here gets as far as unpacking.
  tools.answers.erase(test_support::FakeTools::ditto);
  tools.answers.erase(test_support::FakeTools::osascript);
  controller = InstallerController::create(view, {queue, platform::UrlSession::make(fetchConfiguration), shortTimeOuts,
                                                  tools.runner(), temp / "tmp", testProduct(origin)});
  controller->fetchMetadata();
  // Idle covers success and failure alike; which of them it was shows in the state and the view.
  ASSERT_TRUE(queue->runUntil([&] { return !controller->isWorking(); }, 20s));
  if (c.archive) {
    // Without a release the button would not start the download that the case is about, so the
    // test stops here and prints the reason shown to the user.
    ASSERT_TRUE(controller->state().release) << view.detail;
    controller->primaryAction();
    ASSERT_TRUE(queue->runUntil([&] { return !controller->isWorking(); }, 20s));
  }
  EXPECT_EQ(view.status, c.expectedStatus);
  EXPECT_EQ(view.detail, c.expectedDetail);
  // The 50 MB manifest and the one with NUL bytes are expected to be accepted, so no alert is
  // looked for there.
  if (c.expectedStatus == messages::notFinished) {
    // Exactly one alert, so a fault is not reported twice; the assertion also guards the index
    // below.
    ASSERT_EQ(view.alerts.size(), 1u);
    EXPECT_EQ(view.alerts[0].informativeText, c.expectedDetail);
  }
}

const std::string kFormat = messages::manifestInvalid;
const std::string kFailed = messages::notFinished;

// The valid manifest comes first and the rest is YAML comments, so size is the one thing unusual
// about it. It must be accepted, whereas endlessManifest() must be refused.
std::string largeManifest() {
  std::string text = kManifest;
  while (text.size() < 50'000'000) text += "# padding line of a very large manifest\n";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ControllerFaultTest,
    ::testing::Values(
        FaultCase{"server down", serve(kManifest), nullptr, kFailed,
                  messages::fetchFailed(platform::urlError(platform::UrlErrorCode::cannotConnectToHost)),
                  Origin::closedPort},
        FaultCase{"unknown host", serve(kManifest), nullptr, kFailed,
                  messages::fetchFailed(platform::urlError(platform::UrlErrorCode::cannotFindHost)),
                  Origin::unknownHost},
        FaultCase{"untrusted certificate", serve(kManifest), nullptr, kFailed,
                  messages::fetchFailed(platform::urlError(platform::UrlErrorCode::serverCertificateUntrusted)),
                  Origin::testServer, Trust::systemOnly},
        FaultCase{"manifest 404 page", serve("<html>404 Not Found</html>", 404, "text/html"), nullptr, kFailed,
                  kFormat},
        FaultCase{"manifest 500 page", serve("<html>500 Internal Server Error</html>", 500, "text/html"),
                  nullptr, kFailed, kFormat},
        FaultCase{"redirect loop", redirectTo([](test_support::HttpsTestServer& s) { return s.url("/loop"); }),
                  nullptr, kFailed,
                  messages::fetchFailed(platform::urlError(platform::UrlErrorCode::tooManyRedirects))},
        FaultCase{"redirect to http",
                  redirectTo([](test_support::HttpsTestServer& s) {
                    // Host, port and path are those of the first request and just the scheme
                    // differs, so the expected error has to come from the downgrade.
                    return "http://127.0.0.1:" + std::to_string(s.port()) + "/updates/latest-mac.yml";
                  }),
                  nullptr, kFailed,
                  messages::fetchFailed(platform::urlError(platform::UrlErrorCode::insecureRedirect))},
        FaultCase{"50 MB manifest", serve(largeManifest()), nullptr,
                  std::string(messages::latestVersionPrefix) + "2.0.1", "MORVANE-2.0.1-mac.zip"},
        FaultCase{"endless manifest", endlessManifest(), nullptr, kFailed, kFormat},
        FaultCase{"binary manifest", serve(binaryBytes(), 200, "application/octet-stream"), nullptr, kFailed,
                  kFormat},
        FaultCase{"manifest with NUL bytes",
                  serve(std::string("version: 2.0.1\n\0\0\0\n  - url: MORVANE-2.0.1-mac.zip\n\0", 52)), nullptr,
                  std::string(messages::latestVersionPrefix) + "2.0.1", "MORVANE-2.0.1-mac.zip"},
        FaultCase{"archive stalls past the idle time-out", serve(kManifest),
                  partial(1000, [](test_support::HttpsTestServer& s, const httplib::Request&) { s.pause(10s); }),
                  kFailed, messages::downloadFailed(platform::urlError(platform::UrlErrorCode::timedOut))},
        FaultCase{"archive beyond the total time-out", serve(kManifest), trickle(), kFailed,
                  messages::downloadFailed(platform::urlError(platform::UrlErrorCode::timedOut))},
        FaultCase{"connection reset mid-download", serve(kManifest),
                  partial(20000,
                          [](test_support::HttpsTestServer& s, const httplib::Request& request) {
                            // Gives the 20000 bytes time to arrive, since a reset can discard data
                            // still in transit and the fault should strike in the middle of the
                            // body.
                            s.pause(100ms);
                            // A reset must be reported as a lost connection, while the next case,
                            // which merely stops early, must be reported as an incomplete body.
                            test_support::HttpsTestServer::resetConnection(request);
                          }),
                  kFailed, messages::downloadFailed(platform::urlError(platform::UrlErrorCode::networkConnectionLost))},
        FaultCase{"body shorter than announced", serve(kManifest),
                  partial(5000, [](test_support::HttpsTestServer&, const httplib::Request&) {}), kFailed,
                  messages::downloadFailed(platform::urlError(platform::UrlErrorCode::incompleteBody))},
        FaultCase{"archive 404 page", serve(kManifest), serve("<html>404</html>", 404, "text/html"), kFailed,
                  messages::downloadIncomplete},
        FaultCase{"archive 500 page", serve(kManifest), serve("<html>500</html>", 500, "text/html"), kFailed,
                  messages::downloadIncomplete}),
    test_support::CaseName{});

}  // namespace
}  // namespace morvane
