#include "platform/trust_store.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace morvane::platform {

namespace {

struct Certificate {
  std::vector<unsigned char> der;
  X509* decoded = nullptr;  // once a lookup asked for its subject
  bool undecodable = false;
};

// What a bundle lookup holds: every certificate as the file has it, by the
// hash of its subject (the hash OpenSSL's hashed folders are named by).
struct BundleIndex {
  std::mutex mutex;  // decoding and adding happen once, whichever thread asks
  std::vector<Certificate> certificates;
  std::unordered_multimap<unsigned long, std::size_t> bySubjectHash;

  ~BundleIndex() {
    for (const Certificate& certificate : certificates) X509_free(certificate.decoded);
  }
};

struct OpenSslFree {
  void operator()(void* pointer) const { OPENSSL_free(pointer); }
};
struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::optional<unsigned long> subjectHash(const X509_NAME* name) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (ok != 1) return std::nullopt;
  return hash;
#else
  return X509_NAME_hash(const_cast<X509_NAME*>(name));
#endif
}

// Steps over one DER element starting at `next`; its tag and class, and where
// it starts. False at a malformed or indefinite-length element.
struct Element {
  const unsigned char* start = nullptr;
  long size = 0;  // header and contents
  int tag = 0;
  int tagClass = 0;
  const unsigned char* contents = nullptr;
  long contentsLength = 0;
};

bool readElement(const unsigned char*& next, const unsigned char* end, Element& element) {
  if (next >= end) return false;
  element.start = next;
  const unsigned char* cursor = next;
  const int flags = ASN1_get_object(&cursor, &element.contentsLength, &element.tag, &element.tagClass, end - next);
  if ((flags & 0x80) != 0 || (flags & 0x01) != 0) return false;  // an error, or no definite length
  if (element.contentsLength > end - cursor) return false;
  element.contents = cursor;
  next = cursor + element.contentsLength;
  element.size = next - element.start;
  return true;
}

// The subject of a certificate in DER, decoded on its own: the certificate's
// to-be-signed part holds an optional [0] version, the serial number, the
// signature algorithm, the issuer, the validity, then the subject.
std::unique_ptr<X509_NAME, NameFree> subjectOf(const std::vector<unsigned char>& der) {
  const unsigned char* next = der.data();
  const unsigned char* end = der.data() + der.size();
  Element certificate;
  if (!readElement(next, end, certificate) || certificate.tag != V_ASN1_SEQUENCE || next != end) return nullptr;
  next = certificate.contents;
  end = certificate.contents + certificate.contentsLength;
  Element toBeSigned;
  if (!readElement(next, end, toBeSigned) || toBeSigned.tag != V_ASN1_SEQUENCE) return nullptr;
  next = toBeSigned.contents;
  end = toBeSigned.contents + toBeSigned.contentsLength;
  Element element;
  if (!readElement(next, end, element)) return nullptr;
  if (element.tagClass == V_ASN1_CONTEXT_SPECIFIC && element.tag == 0 && !readElement(next, end, element)) {
    return nullptr;  // past the version
  }
  if (element.tag != V_ASN1_INTEGER) return nullptr;  // the serial number
  for (int skipped = 0; skipped < 3; ++skipped) {     // algorithm, issuer, validity
    if (!readElement(next, end, element) || element.tag != V_ASN1_SEQUENCE) return nullptr;
  }
  if (!readElement(next, end, element) || element.tag != V_ASN1_SEQUENCE) return nullptr;
  const unsigned char* subject = element.start;
  std::unique_ptr<X509_NAME, NameFree> name(d2i_X509_NAME(nullptr, &subject, element.size));
  if (!name || subject != element.start + element.size) return nullptr;
  return name;
}

// Every certificate block of the file, or none when it holds anything else.
std::unique_ptr<BundleIndex> indexBundle(const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  auto index = std::make_unique<BundleIndex>();
  for (;;) {
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawData = nullptr;
    long length = 0;
    const int read = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &length);
    std::unique_ptr<char, OpenSslFree> name(rawName);
    std::unique_ptr<char, OpenSslFree> header(rawHeader);
    std::unique_ptr<unsigned char, OpenSslFree> data(rawData);
    if (read != 1) {
      // No further block is the end of the file; anything else is damage.
      const unsigned long error = ERR_peek_last_error();
      const bool atEnd = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!atEnd) return nullptr;
      break;
    }
    if (std::strcmp(name.get(), PEM_STRING_X509) != 0 && std::strcmp(name.get(), PEM_STRING_X509_OLD) != 0) {
      return nullptr;
    }
    if (header && header.get()[0] != '\0') return nullptr;  // an encrypted block
    Certificate certificate;
    certificate.der.assign(data.get(), data.get() + length);
    const auto subject = subjectOf(certificate.der);
    if (!subject) {
      ERR_clear_error();
      return nullptr;
    }
    const auto hash = subjectHash(subject.get());
    if (!hash) {
      ERR_clear_error();
      return nullptr;
    }
    index->bySubjectHash.emplace(*hash, index->certificates.size());
    index->certificates.push_back(std::move(certificate));
  }
  if (index->certificates.empty()) return nullptr;
  return index;
}

// A decoded certificate is not finished: the first verification that uses it
// fills part of it (OpenSSL's extension cache: the SHA-1 digest, the key
// identifiers, constraints and key usages decoded, the flags). OpenSSL writes
// these under the certificate's lock, but a verification on another thread that
// finds them done reads them without it. Filled here, before the store or any
// other handshake can reach the certificate, they are never written again:
// handshakes reach it through the store's lock or the index's, after these
// writes, and only read it. Its names' canonical encodings and its public key
// are made when it is decoded. A certificate whose extensions are invalid is
// kept all the same, as OpenSSL keeps it when it loads the whole bundle.
void completeForSharing(X509* certificate) {
  X509_check_purpose(certificate, -1, 0);
  ERR_clear_error();
}

// Adds every certificate of the bundle with this subject to the lookup's store
// and hands one of them back, as OpenSSL's hashed-folder lookup does. The
// object returned borrows the certificate from the store, which keeps it.
int certificatesBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* result) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  auto* index = static_cast<BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  const auto hash = subjectHash(name);
  if (index == nullptr || store == nullptr || !hash) return 0;

  X509* found = nullptr;
  std::lock_guard lock(index->mutex);
  const auto [first, last] = index->bySubjectHash.equal_range(*hash);
  for (auto entry = first; entry != last; ++entry) {
    Certificate& certificate = index->certificates[entry->second];
    if (certificate.decoded == nullptr && !certificate.undecodable) {
      const unsigned char* der = certificate.der.data();
      X509* decoded = d2i_X509(nullptr, &der, static_cast<long>(certificate.der.size()));
      if (decoded != nullptr) completeForSharing(decoded);
      if (decoded == nullptr || X509_STORE_add_cert(store, decoded) != 1) {
        X509_free(decoded);
        certificate.undecodable = true;
        ERR_clear_error();
        continue;
      }
      certificate.decoded = decoded;
    }
    if (certificate.decoded != nullptr && found == nullptr &&
        X509_NAME_cmp(X509_get_subject_name(certificate.decoded), name) == 0) {
      found = certificate.decoded;
    }
  }
  if (found == nullptr || X509_OBJECT_set1_X509(result, found) != 1) return 0;
  X509_free(found);  // the reference set1 took: the store holds the certificate
  return 1;
}

void freeIndex(X509_LOOKUP* lookup) {
  delete static_cast<BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* bundleLookupMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("PEM bundle read on demand");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, &certificatesBySubject);
      X509_LOOKUP_meth_set_free(made, &freeIndex);
    }
    return made;
  }();
  return method;
}

}  // namespace

bool addBundleLookup(X509_STORE* store, const std::string& path) {
  X509_LOOKUP_METHOD* method = bundleLookupMethod();
  if (store == nullptr || method == nullptr) return false;
  std::unique_ptr<BundleIndex> index = indexBundle(path);
  if (!index) return false;
  // The store makes the lookup, or hands back the one it has already; it frees
  // the lookup, and the lookup its index, with itself.
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (lookup == nullptr || X509_LOOKUP_get_method_data(lookup) != nullptr) return false;  // one bundle a store
  X509_LOOKUP_set_method_data(lookup, index.release());
  return true;
}

}  // namespace morvane::platform
