/*
 * Keeps one Ed25519 key pair per slot in the state directory and signs update files with it.
 * makeUpdateKey writes a pair, UpdateKey::load reads the private half back, and signFile hashes a
 * file and signs the digest text. makeUpdateOffer joins these steps and ends by running the file
 * to check its version, while promoteNextUpdateKey moves the next private key over the current
 * one. The private key file is what counts: public keys are derived from it, and the public files
 * are written here but their content is not read back.
 */
#include "devhub/update_signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/file_digest.h"
#include "base/file_replace.h"
#include "base/format.h"
#include "base/os.h"
#include "base/path.h"
#include "devhub/state_dir.h"
#include "devhub/tls_error.h"
#include "update/version_order.h"

namespace tessel::devhub {
namespace {

// 65536 bytes, the limit load hands to its file read; a text within it also fits the int length
// that BIO_new_mem_buf takes.
constexpr size_t kMaxKeyFileBytes = 64 << 10;

// Deleter for both the unique_ptr in makeUpdateKey and the shared_ptr that load gives to
// UpdateKey.
struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeMDContext {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MDContextPtr = std::unique_ptr<EVP_MD_CTX, FreeMDContext>;

std::string base64(const unsigned char* data, size_t size) {
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a null, hence the +
  // 1: 32 bytes need 44 + 1, a 64-byte signature 88 + 1. The count it returns leaves the null out,
  // so the resize drops it.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A file name made fit for a URL path: unreserved characters stay, every
// other byte becomes %XX.
std::string pathEscape(std::string_view name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    // Where char is signed, a byte above 0x7F would be negative and its shifted value no valid
    // index into kDigits. A space, 0x20, becomes "%20".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

// Base64 of key's 32-byte raw public key.
std::string publicKeyText(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1) length = 0;
  return base64(raw, length);
}

// Only ENOENT counts as missing. Any other lstat failure, or a link whose target is gone, counts
// as present, so makeUpdateKey then tries to load the key and reports the error instead of writing
// a new one.
bool missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string keyFileOf(const std::string& stateDir, KeySlot slot) {
  return joinPath(stateDir, slot == KeySlot::kNext ? kNextUpdateKeyFileName : kUpdateKeyFileName);
}
std::string publicFileOf(const std::string& stateDir, KeySlot slot) {
  return joinPath(stateDir, slot == KeySlot::kNext ? kNextUpdatePublicKeyFileName : kUpdatePublicKeyFileName);
}

}  // namespace

Result<UpdateKey> UpdateKey::load(const std::string& stateDir, KeySlot slot) {
  const std::string path = keyFileOf(stateDir, slot);
  if (missing(path) && slot == KeySlot::kNext) {
    return newError("no next update signing key at " + quote(path) + ": make one with skarvo-devhub keygen --next");
  }
  if (missing(path))
    return newError("no update signing key at " + quote(path) + ": make one with skarvo-devhub keygen");
  Result<std::string> pem = readRegularFileOrError(path, kMaxKeyFileBytes);
  if (!pem) return wrap("update signing key", pem.error());
  // The BIO reads pem's bytes in place without copying them, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // A failed parse leaves entries in this thread's error queue; left there, they would turn up in
  // a later tlsErrorText.
  ERR_clear_error();
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    // EVP_PKEY_free accepts null, so this branch serves a failed parse and a key of another type
    // alike.
    EVP_PKEY_free(key);
    return newError("update signing key " + quote(path) + ": not an Ed25519 private key");
  }
  return UpdateKey(std::shared_ptr<EVP_PKEY>(key, FreeKey()));
}

std::string UpdateKey::publicKeyBase64() const { return publicKeyText(key_.get()); }

Result<std::string> UpdateKey::sign(std::string_view message) const {
  MDContextPtr ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  // Goes in as the room in signature and comes back as the bytes written.
  size_t length = sizeof signature;
  // Plain Ed25519: no digest of ours, the message whole in one call.
  if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return newError("sign with the update signing key: " + tlsErrorText());
  }
  return base64(signature, length);
}

Result<UpdateKeyPair> makeUpdateKey(const std::string& stateDir, bool replace, KeySlot slot) {
  if (Error err = ensureStateDir(stateDir); err) return err;
  const std::string keyFile = keyFileOf(stateDir, slot);
  const std::string publicFile = publicFileOf(stateDir, slot);
  // replace skips this check and the next, so a damaged key file can be replaced without having to
  // load first.
  if (!replace && !missing(keyFile)) {
    Result<UpdateKey> existing = UpdateKey::load(stateDir, slot);
    if (!existing) return newError(existing.error().message() + "; give --replace to make a new one");
    return UpdateKeyPair{existing->publicKeyBase64(), false};
  }
  if (!replace && !missing(publicFile)) {
    return newError("update signing key " + quote(publicFile) +
                    " exists already; give --replace to make a new one (agents then need the new public key)");
  }
  std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  BIO* bio = BIO_new(BIO_s_mem());
  // A failure is only noted here and returned further down, after bio has been freed; BIO_free_all
  // accepts null.
  bool written = key != nullptr && bio != nullptr &&
                 PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  char* data = nullptr;
  // data points into memory that bio owns, so the text is copied to pem before bio is freed.
  long size = written ? BIO_get_mem_data(bio, &data) : 0;
  std::string pem(data != nullptr ? data : "", static_cast<size_t>(size > 0 ? size : 0));
  BIO_free_all(bio);
  if (!written) return newError("make an update signing key: " + tlsErrorText());

  // The private key first: a run cut short leaves no public key that nothing can sign for.
  Error err = replaceFile(keyFile, pem, 0600);
  // Comes before the look at err, so the text is wiped whether or not the write succeeded.
  OPENSSL_cleanse(pem.data(), pem.size());  // our copy of the key's text
  if (err) return err;
  const std::string publicKey = publicKeyText(key.get());
  if (Error pubErr = replaceFile(publicFile, publicKey + "\n", 0644); pubErr) return pubErr;
  return UpdateKeyPair{publicKey, true};
}

Result<std::string> promoteNextUpdateKey(const std::string& stateDir) {
  const std::string nextKey = keyFileOf(stateDir, KeySlot::kNext);
  if (missing(nextKey)) return newError("no next update signing key at " + quote(nextKey));
  // Loading before the rename means an unusable next key stops the change while the current pair
  // is untouched. The loaded key also supplies the public half after its file has moved.
  Result<UpdateKey> next = UpdateKey::load(stateDir, KeySlot::kNext);
  if (!next) return next.error();
  // The private key first: it alone decides what the hub signs with; the
  // public file beside it is written anew from it.
  if (::rename(nextKey.c_str(), keyFileOf(stateDir, KeySlot::kCurrent).c_str()) != 0) {
    return errnoError("rename " + nextKey, errno);
  }
  const std::string publicKey = next->publicKeyBase64();
  if (Error err = replaceFile(publicFileOf(stateDir, KeySlot::kCurrent), publicKey + "\n", 0644); err) return err;
  ::unlink(publicFileOf(stateDir, KeySlot::kNext).c_str());
  return publicKey;
}

Result<SignedFile> signFile(const UpdateKey& key, const std::string& path) {
  Result<std::string> digest = fileSHA256Hex(path);
  if (!digest) return digest.error();
  // Signs the very text that is returned as SHA256, so digest and signature come from one reading
  // of the file.
  Result<std::string> signature = key.sign(*digest);
  if (!signature) return signature.error();
  return SignedFile{*digest, *signature};
}

Error checkFileVersion(const std::string& path, const std::string& version) {
  const char* pathVar = std::getenv("PATH");
  // The fallback is for an unset PATH; an empty one is passed on as it is.
  const std::vector<std::string> environment = {std::string("PATH=") + (pathVar ? pathVar : "/usr/bin:/bin")};
  Result<commandRun> ran = realOs().processes.run(path, {"--version"}, &environment, std::chrono::seconds(10));
  std::optional<std::string> reported;
  // Output counts only from a run that ended with status 0. Otherwise reported stays empty, as it
  // does when no version is found in the output, and the reason is worked out below.
  if (ran && ran->Status == 0) reported = versionFromVersionOutput(ran->Output);
  if (!reported) {
    // The order matters: ran can be looked into only once it is known to hold a result, and a
    // timeout is named ahead of whatever status came with it.
    std::string why = !ran               ? ran.error().message()
                      : ran->TimedOut    ? "no answer within 10 s"
                      : ran->Status != 0 ? "exited with status " + std::to_string(ran->Status)
                                         : "printed no version";
    return newError(quote(path) + " does not tell its version with --version (" + why + ")");
  }
  if (!sameVersionText(*reported, version)) {
    return newError(quote(path) + " reports version " + quote(*reported) + ", not the announced " + quote(version));
  }
  return Error();
}

Result<UpdateOffer> makeUpdateOffer(const std::string& version, const std::string& path, bool installNow,
                                    bool unsignedUpdate, const std::string& stateDir, std::string_view baseURL,
                                    KeySlot signWith) {
  UpdateOffer offer;
  offer.Version = version;
  offer.File = path;
  offer.InstallNow = installNow;
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted and Size is that of its target.
  if (::stat(path.c_str(), &st) != 0) return wrap("--update-file", errnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return newError("--update-file: " + quote(path) + " is not a regular file");
  offer.Size = static_cast<int64_t>(st.st_size);
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole path.
  // "/srv/agent 2" gives the name "agent 2" and the Path "/updates/agent%202".
  std::string name(path.substr(path.find_last_of('/') + 1));
  offer.Path = "/updates/" + pathEscape(name);
  offer.DownloadURL = std::string(baseURL) + offer.Path;

  // An unsigned offer does not touch stateDir, and its Signature, PublicKey and TrustedKeys stay
  // empty.
  if (unsignedUpdate) {
    Result<std::string> digest = fileSHA256Hex(path);
    if (!digest) return wrap("--update-file", digest.error());
    offer.SHA256 = *digest;
  } else {
    Result<UpdateKey> key = UpdateKey::load(stateDir, signWith);
    if (!key) return newError("--update-file: " + key.error().message() + ", or give --unsigned-update");
    Result<SignedFile> signedFile = signFile(*key, path);
    if (!signedFile) return wrap("--update-file", signedFile.error());
    offer.SHA256 = signedFile->SHA256;
    offer.Signature = signedFile->Signature;
    offer.PublicKey = key->publicKeyBase64();
    offer.TrustedKeys = offer.PublicKey;
    // During a key change agents hold both keys, the current one first.
    const KeySlot other = signWith == KeySlot::kNext ? KeySlot::kCurrent : KeySlot::kNext;
    // With no file in the other slot, TrustedKeys stays the signer's key alone. One that is there
    // but cannot be loaded fails the offer, so agents are not told of one key while the hub holds
    // two.
    if (!missing(keyFileOf(stateDir, other))) {
      Result<UpdateKey> otherKey = UpdateKey::load(stateDir, other);
      if (!otherKey) return newError("--update-file: " + otherKey.error().message());
      offer.TrustedKeys = signWith == KeySlot::kNext ? otherKey->publicKeyBase64() + "," + offer.PublicKey
                                                     : offer.PublicKey + "," + otherKey->publicKeyBase64();
    }
  }
  // Agents install a file only under the version it prints of itself, so an
  // offer under another name would fail on every agent.
  if (Error err = checkFileVersion(path, version); err) return wrap("--update-file", err);
  return offer;
}

}  // namespace tessel::devhub
