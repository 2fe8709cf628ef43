// The development hub's side of signed updates: the Ed25519 key pair it keeps
// in its state directory, the digest and signature of an update file made the
// way the agent checks them (base/signature.h: the signed message is the
// file's SHA-256 digest as 64 lower-case hexadecimal digits; key and
// signature travel as standard base64), and the update a running hub
// announces to its agents and serves.
//
// Files in the state directory (the rule of certificates.h applies: created
// 0700, owned by the current user, writable by nobody else):
//   "update-signing.key"  the private key, PKCS#8 PEM, mode 0600; read only
//                         to sign, never printed
//   "update-signing.pub"  base64 of the 32-byte raw public key and "\n",
//                         mode 0644: what agents are given as
//                         KORVA_AGENT_UPDATE_PUBLIC_KEY
//   "update-signing-next.key", "update-signing-next.pub"
//                         the same for the next key while the signing key is
//                         changed: agents are given both public keys, the hub
//                         signs with the next one once every agent has it,
//                         and the next pair is then promoted to the current
//
// Nothing here keeps state; an UpdateKey may be used from any thread.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tessel::devhub {

inline constexpr const char* kUpdateKeyFileName = "update-signing.key";
inline constexpr const char* kUpdatePublicKeyFileName = "update-signing.pub";
inline constexpr const char* kNextUpdateKeyFileName = "update-signing-next.key";
inline constexpr const char* kNextUpdatePublicKeyFileName = "update-signing-next.pub";

// Which of the state directory's two key pairs.
enum class KeySlot { kCurrent, kNext };

// A loaded signing key.
class UpdateKey {
 public:
  // Reads stateDir's key. Fails with "no update signing key at %q: make one
  // with skarvo-devhub keygen" when the file is missing, "update signing key
  // %q: ..." when it cannot be read or is not an Ed25519 private key.
  // The next key likewise, "no next update signing key at %q: make one with
  // skarvo-devhub keygen --next" when missing.
  static Result<UpdateKey> load(const std::string& stateDir, KeySlot slot = KeySlot::kCurrent);

  // Base64 of the 32-byte raw public key.
  std::string publicKeyBase64() const;
  // Base64 of the 64-byte plain Ed25519 signature over message.
  Result<std::string> sign(std::string_view message) const;

 private:
  explicit UpdateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// The public key's base64 after keygen, and whether the pair was made now
// (false: an existing pair was kept).
struct UpdateKeyPair {
  std::string PublicKey;
  bool Made = false;
};

// Makes a fresh key pair and writes both files into stateDir (created when
// missing), the private key first. Unless replace is true, an existing pair
// is kept: agents hold its public key, and a new pair would lock them out of
// updates. So when the private key exists it is loaded and its public key
// given (Made false), nothing written; one that cannot be loaded fails as
// UpdateKey::load does, with "; give --replace to make a new one" added. A
// public key file without its private key is not overwritten either:
// "update signing key %q exists already; give --replace to make a new one
// (agents then need the new public key)".
// With KeySlot::kNext, the same for the next pair ("keygen --next").
Result<UpdateKeyPair> makeUpdateKey(const std::string& stateDir, bool replace, KeySlot slot = KeySlot::kCurrent);

// Makes the next pair the current one, the old current pair gone: the last
// step of a key change. Fails with "no next update signing key at %q" when
// there is none, or as UpdateKey::load when it cannot be loaded; nothing is
// changed then. Gives the new current public key.
Result<std::string> promoteNextUpdateKey(const std::string& stateDir);

// What the hub operator stores for a release: the file's digest, and the
// signature over that digest text.
struct SignedFile {
  std::string SHA256;
  std::string Signature;
};
Result<SignedFile> signFile(const UpdateKey& key, const std::string& path);

// The update a hub announces ("update" of its heartbeat replies) and serves.
// Empty Version: no update.
struct UpdateOffer {
  std::string Version;      // "latest_version"
  std::string File;         // the file served, read when asked for
  std::string Path;         // where this hub serves it: "/updates/<file name>"
  std::string DownloadURL;  // "download_url": this hub's URL of Path
  std::string SHA256;       // "sha256", taken once at start
  std::string Signature;    // "signature"; empty for an unsigned update
  std::string PublicKey;    // base64 of the key that signed it; empty when unsigned
  // What agents are to trust: PublicKey, or during a key change both keys of
  // the hub, the current one first ("<current>,<next>").
  std::string TrustedKeys;
  bool InstallNow = false;  // "install_now"
  int64_t Size = 0;         // bytes of File at start
};

// Runs the file at path with "--version" (PATH alone in its environment, at
// most 10 s) and checks that the version it prints is version: "%q reports
// version %q, not the announced %q", or "%q does not tell its version with
// --version (why)".
Error checkFileVersion(const std::string& path, const std::string& version);

// Prepares the offer of the file at path as version, served below baseURL
// ("https://localhost:8443"): its digest, and unless unsignedUpdate its
// signature with stateDir's key. Fails with "--update-file: ..." when the
// file is not a readable regular file or does not report version
// (checkFileVersion), and with "--update-file: <key
// error>, or give --unsigned-update" when the key cannot be loaded. signWith
// chooses the key that signs.
Result<UpdateOffer> makeUpdateOffer(const std::string& version, const std::string& path, bool installNow,
                                    bool unsignedUpdate, const std::string& stateDir, std::string_view baseURL,
                                    KeySlot signWith = KeySlot::kCurrent);

}  // namespace tessel::devhub
