#include "platform/trust_store.h"

#include <filesystem>
#include <iterator>
#include <latch>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "support/case_name.h"
#include "support/files.h"
#include "tls_fixture.h"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::TlsFixture;
using test_support::writeFile;

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, CertificateFree>;

Certificate parseCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Certificate certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certificate;
}

Certificate readCertificate(const fs::path& pem) { return parseCertificate(readFile(pem)); }

// The flags the installer's sessions verify with.
Store newStore() {
  Store store(X509_STORE_new());
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// X509_V_OK, or why OpenSSL refuses the certificate with this store.
int verify(X509_STORE* store, X509* certificate) {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, certificate, nullptr);
  const int verified = X509_verify_cert(context);
  const int error = X509_STORE_CTX_get_error(context);
  X509_STORE_CTX_free(context);
  return verified == 1 ? X509_V_OK : error;
}

int objectsIn(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

// A server's authority and others, each made afresh.
class TrustStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test_support::TemporaryFolder("trust-store-test-");
    // The server's authority, three others, and one more with the server's
    // authority's name but a key of its own.
    const char* const names[] = {"MORVANE Test CA", "Other CA 1", "Other CA 2", "Other CA 3", "MORVANE Test CA"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
      const fs::path folder = *folder_ / std::to_string(i);
      fs::create_directory(folder);
      fixtures_.push_back(TlsFixture::create(folder, {}, names[i]));
    }
  }
  static void TearDownTestSuite() {
    fixtures_.clear();
    delete folder_;
    folder_ = nullptr;
  }

  static const TlsFixture& server() { return fixtures_[0]; }
  static std::string authority(std::size_t which) { return readFile(fixtures_[which].caCertificate); }

  fs::path writeBundle(const std::string& text) const {
    const fs::path bundle = *folder_ / ("bundle-" + std::to_string(++bundles_) + ".pem");
    writeFile(bundle, text);
    return bundle;
  }

  static inline test_support::TemporaryFolder* folder_ = nullptr;
  static inline std::vector<TlsFixture> fixtures_;
  static inline int bundles_ = 0;
};

struct BundleCase {
  const char* name;
  std::vector<std::size_t> authorities;  // 0: the server's; 4: its namesake
  int expected;
  int decoded;  // certificates in the store after verifying
};

void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

class BundleLookup : public TrustStoreTest, public ::testing::WithParamInterface<BundleCase> {};

// The same verdict as the bundle decoded whole by OpenSSL, and before any
// verification nothing is decoded at all.
TEST_P(BundleLookup, TrustsWhatTheWholeBundleWould) {
  const BundleCase& c = GetParam();
  std::string text;
  for (const std::size_t which : c.authorities) text += authority(which);
  const fs::path bundle = writeBundle(text);
  const Certificate leaf = readCertificate(server().serverCertificate);
  ASSERT_TRUE(leaf);

  const Store whole = newStore();
  ASSERT_EQ(X509_STORE_load_file(whole.get(), bundle.c_str()), 1);
  const Store indexed = newStore();
  ASSERT_TRUE(addBundleLookup(indexed.get(), bundle.string()));
  EXPECT_EQ(objectsIn(indexed.get()), 0) << "certificates decoded before any verification";

  EXPECT_EQ(verify(whole.get(), leaf.get()), c.expected);
  EXPECT_EQ(verify(indexed.get(), leaf.get()), c.expected);
  // Asked again, the store answers from what it decoded the first time.
  EXPECT_EQ(verify(indexed.get(), leaf.get()), c.expected);
  EXPECT_EQ(objectsIn(indexed.get()), c.decoded) << "only authorities of the name asked for are decoded";
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, BundleLookup,
    ::testing::Values(
        BundleCase{"only_the_authority", {0}, X509_V_OK, 1},
        BundleCase{"authority_among_others", {1, 2, 0, 3}, X509_V_OK, 1},
        BundleCase{"authority_last", {1, 2, 3, 0}, X509_V_OK, 1},
        BundleCase{"authority_missing", {1, 2, 3}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
        // Every authority of the name is a candidate; only the right key signs.
        BundleCase{"namesake_first", {4, 1, 0}, X509_V_OK, 2},
        BundleCase{"only_a_namesake", {1, 4}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1}),
    test_support::CaseName{});

// Handshakes on several threads ask the one shared store at once, each with the
// server's certificate as it parsed it itself. The store's authorities are
// decoded by whichever handshake asks first and then read by all the others;
// under the thread sanitizer a field that OpenSSL filled on one of them while
// another thread could already reach it shows as a race. Each round is a fresh
// store, as a process's first handshakes find it, and its threads start
// together, so that several of them wait for the same authority at once.
TEST_F(TrustStoreTest, ServesSeveralThreadsAtOnce) {
  const fs::path bundle = writeBundle(authority(1) + authority(0) + authority(2));
  const std::string leafPem = readFile(server().serverCertificate);
  constexpr int rounds = 8;
  constexpr std::size_t threadCount = 4;
  constexpr int verificationsEach = 5;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Store store = newStore();
    ASSERT_TRUE(addBundleLookup(store.get(), bundle.string()));
    std::vector<int> failures(threadCount, -1);  // -1: its leaf could not be read
    std::latch start(threadCount);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
        const Certificate leaf = parseCertificate(leafPem);
        start.arrive_and_wait();
        if (!leaf) return;
        failures[t] = 0;
        for (int i = 0; i < verificationsEach; ++i) failures[t] += verify(store.get(), leaf.get()) == X509_V_OK ? 0 : 1;
      });
    }
    for (auto& thread : threads) thread.join();
    for (const int failed : failures) EXPECT_EQ(failed, 0);
    EXPECT_EQ(objectsIn(store.get()), 1);
  }
}

struct UnindexedCase {
  const char* name;
  const char* text;  // "@" stands for the server's authority as PEM
};

void PrintTo(const UnindexedCase& c, std::ostream* os) { *os << c.name; }

class UnindexedBundle : public TrustStoreTest, public ::testing::WithParamInterface<UnindexedCase> {};

// What the index does not read exactly as OpenSSL would is left to OpenSSL:
// no lookup is added and the caller loads the file as before.
TEST_P(UnindexedBundle, AddsNothing) {
  const UnindexedCase& c = GetParam();
  std::string text = c.text;
  if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, authority(0));
  const Store store = newStore();
  EXPECT_FALSE(addBundleLookup(store.get(), writeBundle(text).string()));
  // Not even the authority before the block that stopped the index is trusted.
  const Certificate leaf = readCertificate(server().serverCertificate);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(verify(store.get(), leaf.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnindexedBundle,
    ::testing::Values(
        UnindexedCase{"empty", ""}, UnindexedCase{"text_without_blocks", "no certificates here\n"},
        UnindexedCase{"trusted_certificate_block",
                      "@-----BEGIN TRUSTED CERTIFICATE-----\nMAA=\n-----END TRUSTED CERTIFICATE-----\n"},
        UnindexedCase{"revocation_list", "@-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n"},
        UnindexedCase{"damaged_base64", "@-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"},
        UnindexedCase{"not_a_certificate", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n@"}),
    test_support::CaseName{});

TEST_F(TrustStoreTest, MissingFileAddsNothing) {
  const Store store = newStore();
  EXPECT_FALSE(addBundleLookup(store.get(), (*folder_ / "missing.pem").string()));
}

}  // namespace
}  // namespace morvane::platform
