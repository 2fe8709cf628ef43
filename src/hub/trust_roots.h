// The certificate authorities an HTTP client trusts for the hub's certificate:
// the system's bundle, plus the certificates of a PEM file when one is
// configured. The system bundle is parsed once per process and its
// certificates shared by every client's set; each client's set is shared
// read-only by all of its connections. A parsed bundle costs close to 1 MiB
// and tens of milliseconds, which would otherwise be paid again for every
// client or connection.
//
// A TrustRoots owns one reference to its store. After loading, nothing changes
// the store, so any number of threads may verify against it at once.
#pragma once

#include <openssl/types.h>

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

// Loads the PEM bundle at systemBundle (when it cannot be read, the set starts
// empty) and, when caCertFile is not blank, adds every certificate of the
// file's "CERTIFICATE" PEM blocks; other block types, blocks with headers and
// certificates that do not parse are skipped. caCertFile is used exactly as
// given, untrimmed. Fails with the file's read error unchanged, or with
// "failed to append CA certificate from %s" when not one certificate was added.
Result<std::shared_ptr<const TrustRoots>> loadTrustRoots(std::string_view caCertFile, std::string_view systemBundle);

// The system's bundle of trusted roots: the file the HTTP library would load
// by default.
std::string systemBundlePath();

}  // namespace tessel
