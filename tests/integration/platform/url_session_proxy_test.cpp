// The sessions' proxy resolver, against a CONNECT proxy on loopback that the
// test runs. The origin's name (origin.morvane.invalid) resolves nowhere but in
// the proxy, so a body from it has come through the proxy; the proxy also
// records every tunnel it was asked for.

#include "support/scoped_environment.h"
#include "platform/url_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "https_test_server.h"
#include "support/files.h"
#include "tls_fixture.h"

namespace morvane::platform {
namespace {

using namespace std::chrono_literals;
using morvane::test_support::HttpsTestServer;
using morvane::test_support::TemporaryFolder;
using morvane::test_support::TlsFixture;

// Runs an HTTPS origin and a tunnelling proxy in the test process and checks which route a request
// took, for data tasks and for a download session made by the factory. ConnectProxy accepts on one
// thread and gives each client a thread of its own, which logs the request line, answers it and
// relays bytes. The ProxyResolution fixture owns both servers and builds resolvers that note the
// URLs they are asked about. A test starts a task, waits for its end on a future, then compares
// the outcome with the proxy's log or the resolver's notes.
constexpr auto patience = 20s;
constexpr const char* hiddenOrigin = "origin.morvane.invalid";
// Four times the relay's 16384-byte buffer, so a tunnelled reply needs several passes of its loop.
const std::string body(64 * 1024, 'p');

// A listening TCP socket on 127.0.0.1 with a free port.
int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still 0 from the braces, so bind lets the kernel pick a free port, and getsockname
  // then overwrites address with the one chosen.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // ADD_FAILURE does not leave the function, so the caller goes on with -1 and its port
    // unchanged.
    ADD_FAILURE() << "cannot listen on loopback";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; a SIGPIPE would end the whole test program.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// An HTTP proxy that only tunnels (CONNECT), one thread per connection. It
// knows one host name of its own, `hiddenOrigin`, as 127.0.0.1; every other
// name it refuses.
class ConnectProxy {
 public:
  ConnectProxy() : listener_(listenOnLoopback(port_)) {
    // Started in the body, not the initialiser list, because accept() uses members declared after
    // accepter_.
    accepter_ = std::thread([this] { accept(); });
  }

  ~ConnectProxy() {
    // The order matters: the flag is set before shutdown wakes the blocked accept4, and the
    // accepter is joined before tunnels_ is walked, since it appends to that vector. The listener
    // is closed last, so its number cannot be reused while accept4 still has it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    for (auto& tunnel : tunnels_) tunnel.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A connection that arrives during shutdown has no tunnel thread to own it, so it is closed
      // here.
      if (client < 0 || stopping_) {
        if (client >= 0) ::close(client);
        return;
      }
      // The new thread owns the client's descriptor: serve() can return from anywhere and the
      // close still follows.
      tunnels_.emplace_back([this, client] {
        serve(client);
        ::close(client);
      });
    }
  }

  void serve(int client) {
    std::string head;
    char buffer[4096];
    // The head may arrive in pieces, so reading goes on until its blank line. The client sends its
    // TLS bytes only after the 200, so none are expected in head.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    {
      // Logged before it is judged, so refused requests show up in requests() too.
      std::lock_guard lock(mutex_);
      requests_.push_back(requestLine);
    }
    // "CONNECT host:port HTTP/1.1"
    const std::string prefix = "CONNECT ";
    // For "CONNECT origin.morvane.invalid:8443 HTTP/1.1" the host starts at 8, the space is at 35
    // and the last colon before it at 30, giving 22 characters of host and 4 of port.
    const auto space = requestLine.find(' ', prefix.size());
    const auto colon = requestLine.rfind(':', space);
    // The prefix test must come first: it ensures at least 8 characters, without which substr
    // would throw.
    if (requestLine.rfind(prefix, 0) != 0 || space == std::string::npos || colon == std::string::npos ||
        requestLine.substr(prefix.size(), colon - prefix.size()) != hiddenOrigin) {
      const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      sendAll(client, refusal.data(), refusal.size());
      return;
    }
    const int originPort = std::atoi(requestLine.substr(colon + 1, space - colon - 1).c_str());
    const int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The host name was only compared, never looked up; the request supplies just the port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(originPort));
    if (origin < 0 || ::connect(origin, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (origin >= 0) ::close(origin);
      return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (sendAll(client, established.data(), established.size())) relay(client, origin);
    ::close(origin);
  }

  // Copies bytes both ways until either side closes.
  void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    while (!stopping_) {
      // The 100 ms limit lets an idle tunnel notice stopping_, so the destructor's join does not
      // wait for traffic.
      if (::poll(fds, 2, 100) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read as well, so that recv reports them and the relay ends.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (got <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(got))) return;
      }
    }
  }

  // Must stay above listener_: members are initialised in declaration order, and a later port_
  // would reset to -1 the port that listenOnLoopback had stored.
  int port_ = -1;
  const int listener_;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::vector<std::thread> tunnels_;  // accepter thread only, until it is joined
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// `none` gives the session an empty resolver, while `direct` gives it one that answers "no proxy".
enum class Resolver { none, direct, testProxy, refusingProxy };
enum class Origin { hidden, loopback };
enum class Environment { clean, pointsAtTestProxy };

struct ProxyCase {
  const char* name;
  Resolver resolver;
  Origin origin;
  Environment environment;
  std::optional<UrlErrorCode> error;  // none: the body arrives
  bool tunnelled;                     // the test proxy was asked for the tunnel
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyResolution : public ::testing::TestWithParam<ProxyCase> {
 protected:
  ProxyResolution() : tls_(TlsFixture::create(folder_.path(), hiddenOrigin)), server_(tls_) {
    server_.routes().Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    server_.start();
    // A port where nothing listens: bound once, then let go.
    int port = -1;
    const int fd = listenOnLoopback(port);
    ::close(fd);
    refusingProxyURL_ = "http://127.0.0.1:" + std::to_string(port);
  }
  ~ProxyResolution() override { server_.stop(); }

  std::string url(Origin origin) const {
    // Both kinds lead to the same server and port; only the name differs.
    const std::string host = origin == Origin::hidden ? hiddenOrigin : "127.0.0.1";
    return "https://" + host + ":" + std::to_string(server_.port()) + "/file";
  }

  ProxyResolver resolver(Resolver kind, std::vector<std::string>& asked, std::mutex& mutex) const {
    if (kind == Resolver::none) return {};
    const std::string proxy = kind == Resolver::testProxy ? proxy_.url() : refusingProxyURL_;
    // asked and mutex are captured by reference and must outlive the session; the proxy's URL is
    // copied. The lock allows for calls from a thread other than the test's.
    return [kind, proxy, &asked, &mutex](const std::string& url) {
      std::lock_guard lock(mutex);
      asked.push_back(url);
      return kind == Resolver::direct ? ProxyChoice::direct() : ProxyChoice::through(proxy);
    };
  }

  // Declaration order counts: the certificates are created in the folder, and the server is built
  // from them.
  TemporaryFolder folder_{"morvane-proxy-test-"};
  TlsFixture tls_;
  HttpsTestServer server_;
  ConnectProxy proxy_;
  std::string refusingProxyURL_;
};

TEST_P(ProxyResolution, DataTaskGoesWhereTheResolverSays) {
  const ProxyCase& c = GetParam();
  // In rows that also have a resolver, a session that wrongly followed the environment would leave
  // a CONNECT in this proxy's log.
  const std::optional<std::string> environmentProxy =
      c.environment == Environment::pointsAtTestProxy ? std::optional(proxy_.url()) : std::nullopt;
  // libcurl reads these when it is given no proxy of its own.
  const test_support::ScopedEnvironment lower("https_proxy", environmentProxy), upper("HTTPS_PROXY", environmentProxy),
      all("ALL_PROXY", std::nullopt), allLower("all_proxy", std::nullopt), noProxy("no_proxy", std::nullopt),
      noProxyUpper("NO_PROXY", std::nullopt);

  std::mutex mutex;
  std::vector<std::string> asked;
  SessionConfiguration configuration;
  configuration.additionalCAFile = tls_.caCertificate.string();
  configuration.proxyResolver = resolver(c.resolver, asked, mutex);
  auto session = UrlSession::make(configuration);

  std::promise<DataReply> reply;
  auto future = reply.get_future();
  const std::string target = url(c.origin);
  session->dataTaskWithRequest(Request{target, 5}, [&reply](DataReply r) { reply.set_value(std::move(r)); })
      ->resume();
  // Stops the test on a time-out; get() alone would block without limit.
  ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
  const DataReply result = future.get();

  if (c.error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().error.code, static_cast<int>(*c.error)) << result.error().error.localizedDescription;
  } else {
    ASSERT_TRUE(result.ok()) << result.error().error.localizedDescription;
    EXPECT_EQ(result.value(), body);
  }
  const std::vector<std::string> expectedTunnels =
      c.tunnelled ? std::vector<std::string>{"CONNECT " + target.substr(8, target.find("/file") - 8) + " HTTP/1.1"}
                  : std::vector<std::string>{};
  EXPECT_EQ(proxy_.requests(), expectedTunnels);
  std::lock_guard lock(mutex);
  // The resolver must be asked exactly once, with the full URL including its path.
  EXPECT_EQ(asked, c.resolver == Resolver::none ? std::vector<std::string>{} : std::vector<std::string>{target});
}

// Each failing row rules out another route. In refused_proxy the origin is reachable directly, so
// the error shows there was no fallback; in the_resolvers_proxy_over_the_environments the
// environment's proxy would have delivered the body.
INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyResolution,
    ::testing::Values(
        ProxyCase{"through_the_proxy", Resolver::testProxy, Origin::hidden, Environment::clean, std::nullopt, true},
        // Without the proxy the origin's name resolves nowhere.
        ProxyCase{"direct_to_a_name_only_the_proxy_knows", Resolver::direct, Origin::hidden, Environment::clean,
                  UrlErrorCode::cannotFindHost, false},
        ProxyCase{"direct_although_the_environment_names_a_proxy", Resolver::direct, Origin::loopback,
                  Environment::pointsAtTestProxy, std::nullopt, false},
        ProxyCase{"the_resolvers_proxy_over_the_environments", Resolver::refusingProxy, Origin::hidden,
                  Environment::pointsAtTestProxy, UrlErrorCode::cannotConnectToHost, false},
        ProxyCase{"refused_proxy", Resolver::refusingProxy, Origin::loopback, Environment::clean,
                  UrlErrorCode::cannotConnectToHost, false},
        // No resolver: libcurl's reading of the environment, as before.
        ProxyCase{"no_resolver_uses_the_environment", Resolver::none, Origin::hidden,
                  Environment::pointsAtTestProxy, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Download sessions from the factory carry the resolver too.
class RecordingDelegate final : public DownloadDelegate {
 public:
  void didWriteData(DownloadTask&, std::int64_t, std::int64_t, std::int64_t) override {}
  void didFinishDownloadingTo(DownloadTask&, const std::filesystem::path& location, const std::string&) override {
    // Read inside the callback, so the test does not rely on the file staying at location
    // afterwards.
    kept = morvane::test_support::readFile(location);
  }
  void didComplete(DownloadTask&, const Result<void>& result) override {
    // An empty optional means success. A promise takes one value, so a second completion would
    // throw.
    done.set_value(result ? std::optional<Error>() : std::optional<Error>(result.error()));
  }
  std::string kept;
  std::promise<std::optional<Error>> done;
};

// Being a TEST_F, this runs once outside the table and has no row, so GetParam() must not be
// called here.
TEST_F(ProxyResolution, DownloadSessionsFromTheFactoryUseTheResolver) {
  std::mutex mutex;
  std::vector<std::string> asked;
  const DownloadSessionFactory factory =
      UrlSession::factory(tls_.caCertificate.string(), resolver(Resolver::testProxy, asked, mutex));
  auto delegate = std::make_shared<RecordingDelegate>();
  auto finished = delegate->done.get_future();
  // The configuration is left at its defaults, so the CA file and the resolver can come only from
  // the factory.
  auto session = factory(SessionConfiguration{}, delegate);
  session->downloadTaskWithURL(url(Origin::hidden), std::nullopt)->resume();
  ASSERT_EQ(finished.wait_for(patience), std::future_status::ready);
  const std::optional<Error> error = finished.get();
  // The message is evaluated only when the expectation fails, so an empty optional is not
  // dereferenced.
  EXPECT_FALSE(error.has_value()) << error->localizedDescription;
  EXPECT_EQ(delegate->kept, body);
  EXPECT_EQ(proxy_.requests().size(), 1u);
}

}  // namespace
}  // namespace morvane::platform
