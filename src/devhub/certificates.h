// The hub's certificates: a certificate authority made for this hub alone and
// a server certificate it issued for localhost and 127.0.0.1, so an agent
// reaches the hub on the loopback address by either name once it trusts the
// authority (KORVA_AGENT_CA_CERT_FILE). Keys are P-256; certificates are valid
// from an hour ago.
//
// The development hub keeps its set in a state directory and reuses it on
// later starts, so an agent's CA file stays valid across restarts. The
// authority's private key is thrown away once the server certificate is
// signed: nothing on disk can issue further certificates.
//
// Thread safety: the functions keep no state; two processes sharing one state
// directory may both make a set, and the last writer's files win whole.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessel::devhub {

struct HubCertificates {
  std::string CACert;      // the authority's certificate, for a CA file
  std::string ServerCert;  // issued by it, with the names above
  std::string ServerKey;   // unencrypted
};

// Makes a fresh authority named caName and a server certificate from it, both
// valid until now + validity. Fails only when the crypto library does.
Result<HubCertificates> makeHubCertificates(std::string_view caName, std::chrono::hours validity);

// A set kept in a state directory, and where its files are.
struct StoredCertificates {
  HubCertificates Certificates;
  std::string CACertFile;  // stateDir/"ca.pem"
  bool Made = false;       // true when made now rather than reused
};

// Validity of a set made for the state directory.
inline constexpr std::chrono::hours kStoredValidity{24 * 825};

// Reuses the set in stateDir ("ca.pem", "server.pem", "server.key") when the
// three files belong together and the server certificate is valid for at
// least another day; otherwise makes a new set and writes it there (each file
// replaced whole, base/file_replace.h; the key readable by its owner alone).
// stateDir is checked, and created when missing, as state_dir.h says; when it
// does not pass, this fails with "state directory %q: ..." and writes nothing.
Result<StoredCertificates> loadOrMakeCertificates(const std::string& stateDir);

}  // namespace tessel::devhub
