/*
 * Makes a self-signed certificate authority and a server certificate signed with its key, then
 * writes both certificates and the server's key as PEM files. Each certificate goes through the
 * same order: subject and public key, issuer name, extensions, and last the signature, which
 * covers all the rest. The authority is finished first because the server's issuer name and
 * authority key identifier are read from it. Its private key stays in memory and is freed when
 * create returns, so it cannot sign anything later.
 */
#include "tls_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace morvane::test_support {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tls fixture: %s failed\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The context names the certificates that "hash" and "keyid" are worked out from, so their
// public keys must already be set. X509_add_ext stores a copy, hence the free at the end.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(certificate, extension, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(extension);
}

Certificate newCertificate(EVP_PKEY* key, const char* commonName, long serial) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Valid from an hour ago, so a client whose clock is a little slow still accepts it, until 30
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return certificate;
}

void writePem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
  FILE* out = std::fopen(path.c_str(), "w");
  check(out != nullptr, "fopen");
  const bool ok = certificate ? PEM_write_X509(out, certificate) == 1
                              : PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr,
                                                     nullptr) == 1;
  // fclose runs first, whatever the write returned, so the file is closed in both cases and an
  // error in flushing the last bytes counts too.
  check(std::fclose(out) == 0 && ok, "PEM_write");
}

}  // namespace

TlsFixture TlsFixture::create(const std::filesystem::path& folder, const std::string& extraHostName,
                              const std::string& authorityName) {
  Key caKey = newKey();
  Certificate ca = newCertificate(caKey.get(), authorityName.c_str(), 1);
  check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "set issuer");
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

  Key serverKey = newKey();
  Certificate server = newCertificate(serverKey.get(), "127.0.0.1", 2);
  check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "set issuer");
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  std::string names = "IP:127.0.0.1,DNS:localhost";
  if (!extraHostName.empty()) names += ",DNS:" + extraHostName;
  addExtension(server.get(), ca.get(), NID_subject_alt_name, names.c_str());
  // Copies the authority's subject key identifier, which must therefore be on it by now; "always"
  // makes a missing one an error.
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign server");

  TlsFixture fixture{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
  writePem(fixture.caCertificate, ca.get(), nullptr);
  writePem(fixture.serverCertificate, server.get(), nullptr);
  writePem(fixture.serverKey, nullptr, serverKey.get());
  return fixture;
}

}  // namespace morvane::test_support
