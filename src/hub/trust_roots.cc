#include "hub/trust_roots.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/path.h"
#include "base/text.h"

namespace tessel {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Never asks for a pass phrase: the library's default would prompt on the terminal.
int noPassword(char*, int, int, void*) { return 0; }

// The certificate of one PEM block, begin line to end line; nullptr for a
// block with headers (encrypted or otherwise unusual) or one that does not
// parse. withTrust also reads the trust settings of a "TRUSTED CERTIFICATE".
X509* parseBlock(std::string_view block, bool withTrust) {
  size_t body = block.find('\n');
  if (body == std::string_view::npos || block.find(':', body) != std::string_view::npos) return nullptr;
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (bio == nullptr) return nullptr;
  X509* cert = withTrust ? PEM_read_bio_X509_AUX(bio, nullptr, noPassword, nullptr)
                         : PEM_read_bio_X509(bio, nullptr, noPassword, nullptr);
  BIO_free(bio);
  if (cert == nullptr) ERR_clear_error();
  return cert;
}

// Adds each certificate block that parses; returns how many were added.
int addCertificates(X509_STORE* store, std::string_view pem) {
  int added = 0;
  size_t pos = 0;
  // PEM readers stop at the first bad block; cutting the blocks out ourselves
  // lets a broken or foreign block be skipped while the rest still count.
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    pos = end + kEnd.size();
    X509* cert = parseBlock(block, /*withTrust=*/false);
    if (cert == nullptr) continue;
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

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes store read the roots it needs from directory, by subject hash, when a
// chain is verified. A directory the library will not take adds nothing.
void lookUpInDirectory(X509_STORE* store, const std::string& directory) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup != nullptr && X509_LOOKUP_add_dir(lookup, directory.c_str(), X509_FILETYPE_PEM) == 1) return;
  ERR_clear_error();
}

// --- Roots looked up in the bundle file -------------------------------------
//
// The bundle is read once as a stream to note where each certificate lies and
// the hash of its subject, the hash the directory's file names are made of.
// A lookup then reads and parses only the blocks whose hash matches, so a
// subject the bundle lacks costs a file status and a search of the index.

// A certificate block of the bundle: its subject hash and its bytes in the file.
struct BundleEntry {
  unsigned long subjectHash;
  off_t offset;
  size_t length;
};

// The index of one bundle file and the identity of the file it describes.
struct BundleIndex {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  struct timespec modified {};
  std::vector<BundleEntry> entries;  // ascending subjectHash

  bool describes(const std::string& p, const struct stat& st) const {
    return size >= 0 && path == p && device == st.st_dev && inode == st.st_ino && size == st.st_size &&
           modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec;
  }
};

bool subjectHash(const X509_NAME* name, unsigned long* hash) {
  int ok = 0;
  *hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (ok != 1) ERR_clear_error();
  return ok == 1;
}

// The header and content sizes of the DER element at the start of der, when
// it has the tag given and fits.
bool derElement(std::string_view der, unsigned char tag, size_t* header, size_t* length) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != tag) return false;
  size_t first = static_cast<unsigned char>(der[1]);
  *header = 2;
  *length = first;
  if (first >= 0x80) {
    size_t bytes = first - 0x80;
    if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes) return false;
    *length = 0;
    for (size_t i = 0; i < bytes; ++i) *length = (*length << 8) | static_cast<unsigned char>(der[2 + i]);
    *header += bytes;
  }
  return *length <= der.size() - *header;
}

// The subject hash of the certificate of a PEM block. Only the subject is
// decoded: decoding the whole certificate, its public key above all, would
// make indexing a bundle cost as much as parsing it.
bool blockSubjectHash(std::string_view block, unsigned long* hash) {
  size_t body = block.find('\n');
  if (body == std::string_view::npos || block.find(':', body) != std::string_view::npos) return false;
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (bio == nullptr) return false;
  unsigned char* data = nullptr;
  long size = 0;
  // This label also takes plain and old-style certificate blocks.
  int read = PEM_bytes_read_bio(&data, &size, nullptr, PEM_STRING_X509_TRUSTED, bio, noPassword, nullptr);
  BIO_free(bio);
  if (read != 1) {
    ERR_clear_error();
    return false;
  }
  // Certificate: SEQUENCE { tbsCertificate: SEQUENCE { [0] version OPTIONAL,
  // serialNumber, signature, issuer, validity, subject, ... }, ... }
  constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kVersion = 0xa0;
  std::string_view der(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  size_t header = 0, length = 0;
  bool ok = derElement(der, kSequence, &header, &length);
  if (ok) der = der.substr(header, length);
  ok = ok && derElement(der, kSequence, &header, &length);
  if (ok) der = der.substr(header, length);
  if (ok && derElement(der, kVersion, &header, &length)) der.remove_prefix(header + length);
  for (unsigned char skipped : {kInteger, kSequence, kSequence, kSequence}) {  // serial, signature, issuer, validity
    ok = ok && derElement(der, skipped, &header, &length);
    if (ok) der.remove_prefix(header + length);
  }
  ok = ok && derElement(der, kSequence, &header, &length);
  if (ok) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_NAME* subject = d2i_X509_NAME(nullptr, &p, static_cast<long>(header + length));
    ok = subject != nullptr && subjectHash(subject, hash);
    X509_NAME_free(subject);
  }
  OPENSSL_free(data);
  if (!ok) ERR_clear_error();
  return ok;
}

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line;
}

// True for the begin lines of the blocks the library reads as certificates.
bool isCertificateBegin(std::string_view line) {
  line = trimLineEnd(line);
  return line == kBegin || line == "-----BEGIN TRUSTED CERTIFICATE-----" || line == "-----BEGIN X509 CERTIFICATE-----";
}

// Reads the bundle from fd, a line at a time, and indexes the certificate
// blocks that parse. Only the block being read is held in memory.
std::vector<BundleEntry> indexBundle(int fd) {
  // Longer than any certificate a root store holds; a longer block is junk.
  constexpr size_t kMaxBlockBytes = 64 << 10;
  std::vector<BundleEntry> entries;
  std::string line;   // the current line, up to kMaxBlockBytes
  std::string block;  // the certificate block being read, begin line included
  bool inBlock = false;
  off_t blockStart = 0;
  off_t offset = 0;  // of the end of what has been read
  char buf[16384];

  auto endLine = [&](off_t lineEnd) {
    if (isCertificateBegin(line)) {
      inBlock = true;
      blockStart = lineEnd - static_cast<off_t>(line.size());
      block = line;
    } else if (inBlock) {
      block += line;
      if (block.size() > kMaxBlockBytes) {
        inBlock = false;
      } else if (trimLineEnd(line).starts_with("-----END ")) {
        inBlock = false;
        unsigned long hash = 0;
        if (blockSubjectHash(block, &hash)) entries.push_back({hash, blockStart, block.size()});
      }
    }
    line.clear();
  };

  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    off_t chunkStart = offset;
    offset += n;
    size_t pos = 0;
    while (pos < chunk.size()) {
      size_t nl = chunk.find('\n', pos);
      size_t end = nl == std::string_view::npos ? chunk.size() : nl + 1;
      // Of a line too long for a block, enough is kept to tell just that.
      if (line.size() <= kMaxBlockBytes) line.append(chunk.substr(pos, std::min(end - pos, kMaxBlockBytes + 1)));
      pos = end;
      if (nl != std::string_view::npos) endLine(chunkStart + static_cast<off_t>(end));
    }
  }
  if (!line.empty()) endLine(offset);  // an end line without a line break
  block.clear();
  block.shrink_to_fit();
  std::sort(entries.begin(), entries.end(),
            [](const BundleEntry& a, const BundleEntry& b) { return a.subjectHash < b.subjectHash; });
  return entries;
}

// The certificates of the bundle at path whose subject is name, each with a
// reference for the caller. The index is shared by the whole process, so
// every client's store profits from one reading of the file; a bundle that
// changes on disk is indexed again.
std::vector<X509*> bundleCertificates(const std::string& path, const X509_NAME* name) {
  // Never destroyed: connections on other threads may still verify at exit.
  static std::mutex& mu = *new std::mutex;
  static BundleIndex& index = *new BundleIndex;  // guarded by mu
  std::vector<X509*> found;
  unsigned long hash = 0;
  if (!subjectHash(name, &hash)) return found;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return found;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::lock_guard<std::mutex> lock(mu);
    if (!index.describes(path, st)) {
      index.entries.clear();
      index.entries.shrink_to_fit();
      index.entries = indexBundle(fd);
      index.path = path;
      index.device = st.st_dev;
      index.inode = st.st_ino;
      index.size = st.st_size;
      index.modified = st.st_mtim;
    }
    auto [first, last] =
        std::equal_range(index.entries.begin(), index.entries.end(), BundleEntry{hash, 0, 0},
                         [](const BundleEntry& a, const BundleEntry& b) { return a.subjectHash < b.subjectHash; });
    for (auto it = first; it != last; ++it) {
      std::string block(it->length, '\0');
      ssize_t n;
      do {
        n = ::pread(fd, block.data(), block.size(), it->offset);
      } while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(block.size())) continue;
      X509* cert = parseBlock(block, /*withTrust=*/true);
      if (cert == nullptr) continue;
      // Equal hashes of different names are possible; the name decides.
      if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) {
        found.push_back(cert);
      } else {
        X509_free(cert);
      }
    }
  }
  ::close(fd);
  return found;
}

// The lookup's get_by_subject. Like the directory's lookup it adds what it
// finds to the store, so later chains find those roots without a lookup, and
// hands back the store's own copy.
int lookUpBundleSubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  const auto* path = static_cast<const std::string*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || name == nullptr || path == nullptr || store == nullptr) return 0;
  bool added = false;
  for (X509* cert : bundleCertificates(*path, name)) {
    // A certificate another thread added meanwhile is accepted as well.
    if (X509_STORE_add_cert(store, cert) == 1) {
      added = true;
    } else {
      ERR_clear_error();
    }
    X509_free(cert);
  }
  if (!added || X509_STORE_lock(store) != 1) return 0;
  int ok = 0;
  X509_OBJECT* stored = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = stored != nullptr ? X509_OBJECT_get0_X509(stored) : nullptr;
  // The caller takes a reference of its own to what ret holds, so ret only
  // borrows the store's: the reference set1 takes is given back at once.
  if (cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1) {
    X509_free(cert);
    ok = 1;
  }
  X509_STORE_unlock(store);
  return ok;
}

void freeBundleLookup(X509_LOOKUP* lookup) {
  delete static_cast<std::string*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// Made once and kept for the life of the process, as the library's own are.
X509_LOOKUP_METHOD* bundleLookupMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("bundle file by subject");
    if (m != nullptr && (X509_LOOKUP_meth_set_get_by_subject(m, lookUpBundleSubject) != 1 ||
                         X509_LOOKUP_meth_set_free(m, freeBundleLookup) != 1)) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// Makes store read the roots it needs from the bundle file at path when a
// chain is verified and the store and its earlier lookups lack them.
void lookUpInBundle(X509_STORE* store, const std::string& path) {
  X509_LOOKUP_METHOD* method = bundleLookupMethod();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lookup == nullptr) {
    ERR_clear_error();
    return;
  }
  delete static_cast<std::string*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, new std::string(path));
}

}  // namespace

TrustRoots::~TrustRoots() { X509_STORE_free(store_); }

Result<std::shared_ptr<const TrustRoots>> loadTrustRoots(std::string_view caCertFile, const SystemRoots& system) {
  X509_STORE* store = newStore();
  if (store == nullptr) return newError("out of memory for the certificate store");
  auto roots = std::make_shared<const TrustRoots>(store);
  // The order of the lookups is the order they are asked in.
  if (!system.directory.empty() && isDirectory(system.directory)) lookUpInDirectory(store, system.directory);
  if (!system.bundle.empty()) lookUpInBundle(store, system.bundle);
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
