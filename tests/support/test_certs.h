// Certificates made for a test run: a certificate authority and a server
// certificate it issued for localhost and 127.0.0.1 (so a hub on the loopback
// address can be reached by either name), all as PEM texts. Keys are P-256;
// certificates are valid from an hour ago for 30 days.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessel::testing {

struct TestCertificates {
  std::string CACert;      // the authority's certificate, for a CA file
  std::string ServerCert;  // issued by it, with the names above
  std::string ServerKey;   // unencrypted
};

// Makes a fresh authority named caName and a server certificate from it.
// Fails only when the crypto library does.
Result<TestCertificates> makeTestCertificates(std::string_view caName);

// One set per process, made on first use; safe from any thread. Aborts the
// process with a message when the certificates cannot be made.
const TestCertificates& sharedTestCertificates();

}  // namespace tessel::testing
