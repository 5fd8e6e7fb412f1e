#include "https_test_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>

#include <openssl/ssl.h>

namespace morvane::test_support {

HttpsTestServer::HttpsTestServer(const TlsFixture& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.serverCertificate.c_str(),
                                                   tls.serverKey.c_str())) {
  // A client that goes away mid-body makes the server's next TLS write raise
  // SIGPIPE, which would end the whole test program.
  std::signal(SIGPIPE, SIG_IGN);
  if (!server_->is_valid()) {
    std::fprintf(stderr, "https test server: certificate or key not usable\n");
    std::abort();
  }
  // Idle keep-alive connections otherwise hold stop() for the default 5 s.
  server_->set_keep_alive_timeout(1);
}

HttpsTestServer::~HttpsTestServer() { stop(); }

void HttpsTestServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "https test server: cannot bind 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already listens, so a client could connect now; is_running() is
  // also true only once the accept loop has begun.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsTestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpsTestServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string HttpsTestServer::url(std::string_view path) const {
  return origin() + std::string(path);
}

bool HttpsTestServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return stopping_.wait_for(lock, duration, [this] { return stopped_; });
}

void HttpsTestServer::resetConnection(const httplib::Request& request) {
  if (request.ssl == nullptr) return;
  const int fd = SSL_get_fd(request.ssl);
  if (fd < 0) return;
  // Disconnecting a TCP socket by connecting it to AF_UNSPEC sends a reset and
  // leaves the descriptor to its owner, which then fails its next write.
  sockaddr address{};
  address.sa_family = AF_UNSPEC;
  ::connect(fd, &address, sizeof address);
}

}  // namespace morvane::test_support
