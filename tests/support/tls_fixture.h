#pragma once
// A throw-away certificate authority and a server certificate it signed, for
// tests that run their own HTTPS server on loopback. Made with OpenSSL in memory
// (EC P-256, a few milliseconds) and written as PEM files into a folder.

#include <filesystem>
#include <string>

namespace morvane::test_support {

struct TlsFixture {
  std::filesystem::path caCertificate;      // the authority, to trust in a client
  std::filesystem::path serverCertificate;  // for 127.0.0.1, localhost and the extra names
  std::filesystem::path serverKey;

  // Writes ca.pem, server.pem and server-key.pem into `folder` (which must exist);
  // `extraHostName`, when given, is a further name of the server; the authority's
  // subject is CN=`authorityName`.
  // Aborts the test program when OpenSSL fails: there is nothing to test then.
  static TlsFixture create(const std::filesystem::path& folder, const std::string& extraHostName = {},
                           const std::string& authorityName = "MORVANE Test CA");
};

}  // namespace morvane::test_support
