#pragma once
// An HTTPS server on 127.0.0.1 for tests, serving on its own thread. Register
// routes on routes() before start(); handlers may stall (pause) or cut the
// connection (resetConnection) to imitate a misbehaving server.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "tls_fixture.h"

namespace morvane::test_support {

class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TlsFixture& tls);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  httplib::Server& routes() { return *server_; }
  // The server's TLS settings, to change before start().
  SSL_CTX* sslContext() const { return server_->ssl_context(); }

  // Binds a free port and serves until stop(); returns once requests are accepted.
  void start();
  // Wakes handlers in pause(), stops accepting and waits for the serving threads.
  void stop();

  int port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string origin() const;
  // origin() followed by `path` ("/file").
  std::string url(std::string_view path) const;

  // For handlers: waits `duration`, or less when the server stops; returns
  // whether the server is stopping.
  bool pause(std::chrono::milliseconds duration);

  // For handlers: aborts the TCP connection that carries `request` with a reset,
  // the way a crashed server or a broken middlebox ends it, with no TLS close.
  static void resetConnection(const httplib::Request& request);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
};

}  // namespace morvane::test_support
