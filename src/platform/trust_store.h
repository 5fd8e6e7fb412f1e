#pragma once
// Internal to platform/: the trusted certificates of a PEM bundle in an
// OpenSSL trust store, read when a verification asks for them.

#include <string>

#include <openssl/x509_vfy.h>

namespace morvane::platform {

// Adds the certificates of the PEM bundle at `path` to `store` as a lookup by
// subject: the file is read and indexed now (a millisecond or two for the
// system's 150 authorities), but a certificate is decoded and added only when a
// verification looks for its subject, as OpenSSL's hashed folders work.
// Decoding them all up front, as X509_STORE_load_file does, takes tens of
// milliseconds. A verification trusts exactly what it would after
// X509_STORE_load_file.
//
// False, with `store` unchanged, when the file cannot be read or holds
// anything but plain certificates (trusted-certificate blocks with their
// trust settings, revocation lists, keys, encrypted blocks, a certificate
// whose subject cannot be found): then load it with X509_STORE_load_file.
// The lookup may serve handshakes on several threads at once.
bool addBundleLookup(X509_STORE* store, const std::string& path);

}  // namespace morvane::platform
