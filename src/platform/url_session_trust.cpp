// What the sessions' handshakes trust: a session's extra authorities added to
// libcurl's own, or one store of libcurl's default authorities that every worker
// shares (on macOS, none when libcurl asks the system); libcurl's global setup.

#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/curl_features.h"
#include "platform/trust_store.h"
#include "platform/url_session_internal.h"

namespace morvane::platform::detail {

namespace {

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// libcurl's own trust store (the one it would load without any setting) followed
// by the extra authorities: CURLOPT_CAINFO would replace the store, not add to it.
std::string combinedCABundle(const std::string& additionalCAFile) {
#if defined(MORVANE_CA_BUNDLE)
  const std::string systemBundlePath = MORVANE_CA_BUNDLE;
#else
  std::string systemBundlePath = "/etc/ssl/certs/ca-certificates.crt";
  if (CURL* probe = curl_easy_init()) {
    char* builtIn = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn != nullptr) {
      systemBundlePath = builtIn;
    }
    curl_easy_cleanup(probe);
  }
#endif
  std::string bundle = readWholeFile(systemBundlePath);
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  bundle += readWholeFile(additionalCAFile);
  return bundle;
}

#if defined(__APPLE__)
// Whether the running libcurl verifies servers through the system's trust
// (Apple SecTrust: the roots macOS ships, and those an administrator, a
// management profile or the user added to the keychains), as the system's own
// HTTP clients do.
bool libcurlHasSystemTrust() {
  static const bool available = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && libcurlHasFeature(*info, "AppleSecTrust");
  }();
  return available;
}
#endif

// The trust store that libcurl would otherwise read from its default bundle for
// every connection, made once per process and shared by every handshake after.
// Decoding the system bundle (some 150 certificates) takes tens of
// milliseconds, which lay on the path from launch to the offer; the store
// indexes the bundle instead (a millisecond or two) and decodes only the
// authorities that handshakes ask for. The first session's worker makes it as
// soon as it starts. Blocks until made; null when libcurl does not use this
// OpenSSL or has no default trust, and then libcurl reads its defaults itself.
X509_STORE* sharedTrustStore() {
  static X509_STORE* const store = []() -> X509_STORE* {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr ||
        !std::string_view(info->ssl_version).starts_with("OpenSSL/")) {
      return nullptr;
    }
#if defined(__APPLE__)
    if (libcurlHasSystemTrust()) return nullptr;  // nothing to read: libcurl asks the system
#endif
    std::string caFile;
    std::string caPath;
#if defined(MORVANE_CA_BUNDLE)
    // The build names the bundle in place of libcurl's default (see Core::attach).
    caFile = MORVANE_CA_BUNDLE;
#else
    if (CURL* probe = curl_easy_init()) {
      char* value = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) caFile = value;
      value = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) caPath = value;
      curl_easy_cleanup(probe);
    }
#endif
    if (caFile.empty() && caPath.empty()) return nullptr;
    X509_STORE* loaded = X509_STORE_new();
    if (loaded == nullptr) return nullptr;
    // What libcurl does with these two settings: the bundle's certificates, the
    // folder looked up by hash when needed, and the same flags. The bundle is
    // only indexed here; a certificate is decoded when a handshake needs it.
    const bool ok = (caFile.empty() || addBundleLookup(loaded, caFile) ||
                     X509_STORE_load_file(loaded, caFile.c_str()) == 1) &&
                    (caPath.empty() || X509_STORE_load_path(loaded, caPath.c_str()) == 1) &&
                    X509_STORE_set_flags(loaded, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    if (!ok) {
      X509_STORE_free(loaded);
      return nullptr;
    }
    // Kept to the end of the process, never freed: OpenSSL's own exit
    // handlers may run before a static destructor would.
    return loaded;
  }();
  return store;
}

CURLcode useSharedTrustStore(CURL*, void* sslContext, void* store) {
  // The context takes its own reference; a certificate verification reads the
  // store under OpenSSL's lock, and the bundle lookup completes a certificate
  // before adding it (see trust_store.cpp), so contexts on several workers may
  // share it.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace morvane::platform::detail
