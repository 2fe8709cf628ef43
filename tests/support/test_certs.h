// Certificates made for a test run: a certificate authority and a server
// certificate it issued for localhost and 127.0.0.1 (so a hub on the loopback
// address can be reached by either name), all as PEM texts. Keys are P-256;
// certificates are valid from an hour ago for 30 days. Made by the hub's own
// certificate code (devhub/certificates.h).
#pragma once

#include <string_view>

#include "base/error.h"
#include "devhub/certificates.h"

namespace tessel::testing {

// CACert (for a CA file), ServerCert (issued by it, with the names above) and
// ServerKey (unencrypted).
using TestCertificates = devhub::HubCertificates;

// Makes a fresh authority named caName and a server certificate from it.
// Fails only when the crypto library does.
Result<TestCertificates> makeTestCertificates(std::string_view caName);

// One set per process, made on first use; safe from any thread. Aborts the
// process with a message when the certificates cannot be made.
const TestCertificates& sharedTestCertificates();

}  // namespace tessel::testing
