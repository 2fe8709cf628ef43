#include "base/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/text.h"

namespace tessel {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding. Line breaks inside are skipped, as mail
// and PEM tools put them there; anything else outside the alphabet, a missing
// "=" or one that is not at the end refuses the whole text.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') digits += c;
  }
  if (digits.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!digits.empty() && digits.back() == '=') pad = digits[digits.size() - 2] == '=' ? 2 : 1;
  std::vector<unsigned char> out;
  out.reserve(digits.size() / 4 * 3);
  for (size_t i = 0; i < digits.size(); i += 4) {
    unsigned int group = 0;
    for (size_t j = i; j < i + 4; ++j) {
      int v = j < digits.size() - pad ? base64Value(digits[j]) : 0;
      if (v < 0) return std::nullopt;  // also "=" anywhere but the padding
      group = group << 6 | static_cast<unsigned int>(v);
    }
    out.push_back(static_cast<unsigned char>(group >> 16));
    out.push_back(static_cast<unsigned char>(group >> 8));
    out.push_back(static_cast<unsigned char>(group));
  }
  out.resize(out.size() - pad);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<unsigned char>> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]), low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return out;
}

// Base64 first and final when it decodes; hexadecimal only for text that is
// not base64.
std::optional<std::vector<unsigned char>> decodeBase64OrHex(std::string_view text) {
  if (auto bytes = decodeBase64(text)) return bytes;
  return decodeHex(text);
}

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Plain Ed25519 over message. Every refusal of the library (a signature of
// the wrong length, a key off the curve, a bad signature) is just false, and
// the library's error queue is left empty for the next user of this thread.
bool ed25519Verify(const Ed25519PublicKey& key, const std::vector<unsigned char>& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PKeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally: the digest argument must be null, and the
  // message goes in one call.
  bool ok = pkey != nullptr && ctx != nullptr &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool isKeySeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The items of a key list: the text between separators, empty ones dropped.
std::vector<std::string_view> keyListItems(std::string_view text) {
  std::vector<std::string_view> items;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && isKeySeparator(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !isKeySeparator(text[end])) ++end;
    if (end > at) items.push_back(text.substr(at, end - at));
    at = end;
  }
  return items;
}

// The items when the text is a list; empty when it is one key. A base64 key
// may carry line breaks inside (decodeBase64 skips them), so a text that
// decodes whole as a key stays one key; no list of two 32-byte keys does.
std::vector<std::string_view> listItemsOf(std::string_view raw) {
  std::string_view text = trimSpace(raw);
  if (decodeEd25519PublicKey(text)) return {};
  std::vector<std::string_view> items = keyListItems(text);
  if (items.size() < 2) return {};
  return items;
}

}  // namespace

Result<Ed25519PublicKey> decodeEd25519PublicKey(std::string_view raw) {
  std::string_view text = trimSpace(raw);
  if (text.empty()) return newError("update public key missing");
  std::optional<std::vector<unsigned char>> bytes = decodeBase64OrHex(text);
  if (!bytes) return newError("public key must be base64 or hex encoded");
  Ed25519PublicKey key;
  if (bytes->size() != key.size()) return newError("invalid public key length " + std::to_string(bytes->size()));
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<std::vector<unsigned char>> decodeSignature(std::string_view raw) {
  std::string_view text = trimSpace(raw);
  if (text.empty()) return newError("signature missing");
  std::optional<std::vector<unsigned char>> bytes = decodeBase64OrHex(text);
  if (!bytes) return newError("signature must be base64 or hex encoded");
  return std::move(*bytes);
}

bool isUpdatePublicKeyList(std::string_view raw) { return !listItemsOf(raw).empty(); }

Result<std::vector<Ed25519PublicKey>> decodeUpdatePublicKeys(std::string_view raw) {
  Result<Ed25519PublicKey> whole = decodeEd25519PublicKey(raw);
  if (whole) return std::vector<Ed25519PublicKey>{*whole};
  std::vector<std::string_view> items = keyListItems(trimSpace(raw));
  if (items.size() < 2) return whole.error();
  if (items.size() > kMaxUpdatePublicKeys) {
    return newError(std::to_string(items.size()) + " update public keys, at most " +
                    std::to_string(kMaxUpdatePublicKeys));
  }
  const std::string count = std::to_string(items.size());
  std::vector<Ed25519PublicKey> keys;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string position = "key " + std::to_string(i + 1) + " of " + count;
    Result<Ed25519PublicKey> key = decodeEd25519PublicKey(items[i]);
    if (!key) return newError(position + ": " + key.error().message());
    for (size_t j = 0; j < keys.size(); ++j) {
      if (keys[j] == *key) return newError(position + " is key " + std::to_string(j + 1) + " again");
    }
    keys.push_back(*key);
  }
  return keys;
}

std::string updateKeyFingerprint(const Ed25519PublicKey& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 4) {
    ERR_clear_error();
    return "????????";
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xf];
  }
  return out;
}

Result<verifiedBy> verifyUpdateSignatureByAnyKey(std::string_view publicKeysRaw, std::string_view signatureRaw,
                                                 std::string_view checksum) {
  Result<std::vector<Ed25519PublicKey>> keys = decodeUpdatePublicKeys(publicKeysRaw);
  if (!keys) return keys.error();
  Result<std::vector<unsigned char>> signature = decodeSignature(signatureRaw);
  if (!signature) return signature.error();
  // The digest text as the signer wrote it: 64 lower-case digits, nothing else.
  const std::string message = toLowerASCII(trimSpace(checksum));
  for (size_t i = 0; i < keys->size(); ++i) {
    if (ed25519Verify((*keys)[i], *signature, message)) {
      return verifiedBy{i, keys->size(), updateKeyFingerprint((*keys)[i])};
    }
  }
  return newError("signature verification failed");
}

Error verifyUpdateSignature(std::string_view publicKeyRaw, std::string_view signatureRaw, std::string_view checksum) {
  Result<verifiedBy> by = verifyUpdateSignatureByAnyKey(publicKeyRaw, signatureRaw, checksum);
  return by ? Error() : by.error();
}

}  // namespace tessel
