#include "hub/trust_roots.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <mutex>

#include "base/path.h"
#include "base/text.h"

namespace tessel {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Never asks for a pass phrase: the library's default would prompt on the terminal.
int noPassword(char*, int, int, void*) { return 0; }

// Adds each certificate block that parses; returns how many were added.
int addCertificates(X509_STORE* store, std::string_view pem) {
  int added = 0;
  size_t pos = 0;
  // PEM readers stop at the first bad block; cutting the blocks out ourselves
  // lets a broken or foreign block be skipped while the rest still count.
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    std::string_view inner = pem.substr(pos + kBegin.size(), end - pos - kBegin.size());
    std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    pos = end + kEnd.size();
    if (inner.find(':') != std::string_view::npos) continue;  // headers: encrypted or otherwise unusual
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio == nullptr) continue;
    X509* cert = PEM_read_bio_X509(bio, nullptr, noPassword, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
      ERR_clear_error();
      continue;
    }
    // The store takes its own reference; a certificate already in the bundle
    // is accepted again without complaint and counts as added.
    if (X509_STORE_add_cert(store, cert) == 1) {
      ++added;
    } else {
      ERR_clear_error();
    }
    X509_free(cert);
  }
  return added;
}

X509_STORE* newStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // The HTTP library sets these two flags on the store of every connection it
  // opens. Setting them now means its later writes store the same value, so
  // connections on other threads never see the flags change under them.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The certificates of one parsed system bundle, with the file's identity at
// the time it was read.
struct ParsedBundle {
  std::string path;
  struct timespec modified {};
  off_t size = -1;
  STACK_OF(X509)* certs = nullptr;  // owned
};

// Adds the certificates of the system bundle at path to store. Parsing the
// bundle costs tens of milliseconds of CPU and most of a megabyte, so every
// client of the process (heartbeats, updates, the exit report) shares one
// parse; a bundle that changes on disk is parsed again. An unreadable bundle
// adds nothing.
void addSystemCertificates(X509_STORE* store, const std::string& path) {
  static std::mutex mu;
  static ParsedBundle cached;  // guarded by mu
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lock(mu);
  if (cached.certs == nullptr || cached.path != path || cached.size != st.st_size ||
      cached.modified.tv_sec != st.st_mtim.tv_sec || cached.modified.tv_nsec != st.st_mtim.tv_nsec) {
    X509_STORE* parsed = X509_STORE_new();
    if (parsed == nullptr) return;
    STACK_OF(X509)* certs = nullptr;
    if (X509_STORE_load_file(parsed, path.c_str()) == 1) certs = X509_STORE_get1_all_certs(parsed);
    ERR_clear_error();
    X509_STORE_free(parsed);
    if (certs == nullptr) return;
    // Stores made from the older parse hold their own references.
    sk_X509_pop_free(cached.certs, X509_free);
    cached = ParsedBundle{path, st.st_mtim, st.st_size, certs};
  }
  for (int i = 0; i < sk_X509_num(cached.certs); ++i) {
    // The store takes its own reference to the shared, unchanging certificate.
    if (X509_STORE_add_cert(store, sk_X509_value(cached.certs, i)) != 1) ERR_clear_error();
  }
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes store read the roots it needs from directory, by subject hash, when a
// chain is verified. False when the library would not take the directory.
bool lookUpInDirectory(X509_STORE* store, const std::string& directory) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup != nullptr && X509_LOOKUP_add_dir(lookup, directory.c_str(), X509_FILETYPE_PEM) == 1) return true;
  ERR_clear_error();
  return false;
}

}  // namespace

TrustRoots::~TrustRoots() { X509_STORE_free(store_); }

Result<std::shared_ptr<const TrustRoots>> loadTrustRoots(std::string_view caCertFile, const SystemRoots& system) {
  X509_STORE* store = newStore();
  if (store == nullptr) return newError("out of memory for the certificate store");
  bool fromDirectory = !system.directory.empty() && isDirectory(system.directory) &&
                       lookUpInDirectory(store, system.directory);
  if (!fromDirectory && !system.bundle.empty()) addSystemCertificates(store, system.bundle);
  auto roots = std::make_shared<const TrustRoots>(store);
  if (isBlank(caCertFile)) return roots;

  std::string path(caCertFile);
  Result<std::string> pem = readRegularFileOrError(path, kMaxCACertFileBytes);
  if (!pem) return pem.error();
  if (addCertificates(store, *pem) == 0) return newError("failed to append CA certificate from " + path);
  return roots;
}

SystemRoots systemRoots() {
  SystemRoots roots;
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return roots;
  char* path = nullptr;
  if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr) roots.directory = path;
  path = nullptr;
  if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) roots.bundle = path;
  curl_easy_cleanup(probe);
  return roots;
}

}  // namespace tessel
