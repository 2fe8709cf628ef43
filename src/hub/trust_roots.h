// The certificate authorities an HTTP client trusts for the hub's certificate:
// the system's roots, plus the certificates of a PEM file when one is
// configured.
//
// The system's roots are taken the way the HTTP library would take them by
// default. Where it has a directory of roots named by subject hash (Debian's
// /etc/ssl/certs), a root is read from there when a chain first needs it and
// kept in the set: the hub's chain needs one or two of the 140-odd, and
// parsing them all would cost close to 1 MiB of memory and tens of
// milliseconds. Without such a directory the library's bundle file is parsed,
// once per process, and its certificates shared by every client's set.
// Either way each client's set is shared by all of its connections.
//
// A TrustRoots owns one reference to its store. The store's own locks guard
// the roots it reads from the directory, so any number of threads may verify
// against it at once.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessel {

class TrustRoots {
 public:
  explicit TrustRoots(X509_STORE* store) : store_(store) {}  // takes the reference
  ~TrustRoots();
  TrustRoots(const TrustRoots&) = delete;
  TrustRoots& operator=(const TrustRoots&) = delete;

  X509_STORE* store() const { return store_; }

 private:
  X509_STORE* store_;
};

// Where the system's trusted roots are: a directory of PEM files named by
// subject hash, a bundle file, or both (either may be empty).
struct SystemRoots {
  std::string directory;
  std::string bundle;
};

// The HTTP library's defaults.
SystemRoots systemRoots();

// Starts from the system's roots: the directory when it is one, else the PEM
// bundle (when that cannot be read either, the set starts empty). When
// caCertFile is not blank, adds every certificate of the file's "CERTIFICATE"
// PEM blocks; other block types, blocks with headers and certificates that do
// not parse are skipped. caCertFile is used exactly as given, untrimmed, and
// read without waiting: it must be a regular file of at most
// kMaxCACertFileBytes. Fails with the file's read error
// (readRegularFileOrError: "... not a regular file", "... larger than ...
// bytes", or the system's error), or with "failed to append CA certificate
// from %s" when not one certificate was added.
Result<std::shared_ptr<const TrustRoots>> loadTrustRoots(std::string_view caCertFile, const SystemRoots& system);
inline constexpr size_t kMaxCACertFileBytes = 1 << 20;

}  // namespace tessel
