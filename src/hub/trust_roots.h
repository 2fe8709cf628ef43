// The certificate authorities an HTTP client trusts for the hub's certificate:
// the system's roots, plus the certificates of a PEM file when one is
// configured.
//
// The system's roots are what the HTTP library trusts by default: the roots
// in its directory of roots named by subject hash (Debian's /etc/ssl/certs)
// and those in its bundle file (ca-certificates.crt, where operators append
// their own authority). Neither is parsed whole: the hub's chain needs one or
// two of the 140-odd roots, and parsing them all would cost close to 1 MiB of
// memory and tens of milliseconds. A chain asks for a root by subject; the
// set looks in the directory and, when that lacks it, in the bundle, and keeps
// what it found, so later chains find it at once. The bundle is read once per
// process, as a stream, to note where each certificate lies by subject hash;
// a subject it lacks then costs no reading of the file.
// Each client's set is shared by all of its connections.
//
// A TrustRoots owns one reference to its store. The store's own locks guard
// the roots it adds while verifying and the bundle's index has a lock of its
// own, so any number of threads may verify against one store at once.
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

// Starts from the system's roots, looked up in the directory (when it is
// one) and then in the bundle; what cannot be read adds nothing, so the set
// may start empty. When caCertFile is not blank, adds every certificate of the
// file's "CERTIFICATE" PEM blocks; other block types, blocks with headers and
// certificates that do not parse are skipped. caCertFile is used exactly as
// given, untrimmed, and read without waiting: it must be a regular file of at
// most kMaxCACertFileBytes. Fails with the file's read error
// (readRegularFileOrError: "... not a regular file", "... larger than ...
// bytes", or the system's error), or with "failed to append CA certificate
// from %s" when not one certificate was added.
Result<std::shared_ptr<const TrustRoots>> loadTrustRoots(std::string_view caCertFile, const SystemRoots& system);
inline constexpr size_t kMaxCACertFileBytes = 1 << 20;

}  // namespace tessel
