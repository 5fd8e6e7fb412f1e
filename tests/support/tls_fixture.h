#pragma once
// A throw-away certificate authority and a server certificate it signed, for
// tests that run their own HTTPS server on loopback. Made with OpenSSL in memory
// (EC P-256, a few milliseconds) and written as PEM files into a folder.

#include <filesystem>

namespace morvane::test_support {

struct TlsFixture {
  std::filesystem::path caCertificate;      // the authority, to trust in a client
  std::filesystem::path serverCertificate;  // for 127.0.0.1 and localhost
  std::filesystem::path serverKey;

  // Writes ca.pem, server.pem and server-key.pem into `folder` (which must exist).
  // Aborts the test program when OpenSSL fails: there is nothing to test then.
  static TlsFixture create(const std::filesystem::path& folder);
};

}  // namespace morvane::test_support
