// Update keys and signatures (base/signature.h): only the genuine bytes
// verify. A fixed key pair signs the (trimmed, lower-cased) checksum text the
// input supplies; the key and the signature are written in base64 or
// hexadecimal, possibly with line breaks and blanks, or taken from the input
// as they come, and the signature may have one byte changed. Whatever the
// texts, verification succeeds exactly when the key text decodes to the
// public key and the signature text to the signature made over the checksum;
// base64 as we write it always decodes to the bytes written. A key list
// verifies exactly when it reads whole and holds the key. (Hexadecimal
// whose length is a multiple of four is valid base64 and read as that, so the
// key's and the signature's hexadecimal forms never verify.)
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/signature.h"
#include "base/text.h"
#include "fuzz_check.h"

namespace tessel {
namespace {

using Bytes = std::vector<unsigned char>;

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

EVP_PKEY* signingKey() {
  static const std::unique_ptr<EVP_PKEY, PKeyFree> key([] {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  }());
  return key.get();
}

Bytes publicKey() {
  Bytes out(32);
  size_t length = out.size();
  EVP_PKEY_get_raw_public_key(signingKey(), out.data(), &length);
  return out;
}

Bytes sign(std::string_view message) {
  Bytes out(64);
  size_t length = out.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, signingKey()) == 1 &&
                  EVP_DigestSign(ctx, out.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  FUZZ_CHECK(ok, "signing failed");
  return out;
}

std::string base64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hex(const Bytes& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The encoding chosen by the low bits of how: base64 (line breaks every
// 16 characters when asked), lower or upper hexadecimal; blanks around.
std::string encode(const Bytes& bytes, uint8_t how) {
  std::string text;
  switch (how & 3) {
    case 0:
      text = base64(bytes);
      break;
    case 1: {
      const std::string plain = base64(bytes);
      for (size_t i = 0; i < plain.size(); i += 16) text += plain.substr(i, 16) + "\r\n";
      break;
    }
    case 2:
      text = hex(bytes, false);
      break;
    default:
      text = hex(bytes, true);
  }
  return (how & 4) ? " \t" + text + "\n" : text;
}

template <class T>
std::string describe(const Result<T>& r) {
  return r ? "decoded" : "error " + r.error().message();
}

}  // namespace
}  // namespace tessel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  FuzzedDataProvider input(data, size);
  const uint8_t shape = input.ConsumeIntegral<uint8_t>();
  const uint8_t keyHow = input.ConsumeIntegral<uint8_t>();
  const uint8_t signatureHow = input.ConsumeIntegral<uint8_t>();
  const std::string checksum = input.ConsumeRandomLengthString(160);
  const std::string message = toLowerASCII(trimSpace(checksum));
  const Bytes key = publicKey();
  const Bytes genuine = sign(message);

  std::string keyText;
  if (shape & 1) {
    keyText = encode(key, keyHow);
    Result<Ed25519PublicKey> decoded = decodeEd25519PublicKey(keyText);
    if ((keyHow & 3) < 2) {
      FUZZ_CHECK(decoded && Bytes(decoded->begin(), decoded->end()) == key,
                 fuzz::shown(keyText) + " " + describe(decoded));
    } else {
      FUZZ_CHECK(!decoded && decoded.error().message() == "invalid public key length 48",
                 fuzz::shown(keyText) + " " + describe(decoded));
    }
    // A list with another key before ours: it verifies as ours alone would,
    // as long as every item of the list reads as a key.
    if (shape & 16) keyText = base64(Bytes(32, 0x5a)) + ((shape & 32) ? "," : "\n ") + keyText;
  } else {
    keyText = input.ConsumeRandomLengthString(200);
  }

  std::string signatureText;
  if (shape & 2) {
    Bytes signature = genuine;
    if (shape & 4) {
      const size_t at = input.ConsumeIntegralInRange<size_t>(0, signature.size() - 1);
      signature[at] ^= input.ConsumeIntegralInRange<uint8_t>(1, 255);
    }
    if (shape & 8) signature.resize(input.ConsumeIntegralInRange<size_t>(0, 80));
    signatureText = encode(signature, signatureHow);
    Result<Bytes> decoded = decodeSignature(signatureText);
    if ((signatureHow & 3) < 2) {
      FUZZ_CHECK(signature.empty() || (decoded && *decoded == signature),
                 fuzz::shown(signatureText) + " " + describe(decoded));
    }
  } else {
    signatureText = input.ConsumeRemainingBytesAsString();
  }

  Result<std::vector<Ed25519PublicKey>> decodedKeys = decodeUpdatePublicKeys(keyText);
  Result<Bytes> decodedSignature = decodeSignature(signatureText);
  bool holdsKey = false;
  for (const Ed25519PublicKey& k : decodedKeys ? *decodedKeys : std::vector<Ed25519PublicKey>{}) {
    holdsKey = holdsKey || Bytes(k.begin(), k.end()) == key;
  }
  const bool isGenuine = holdsKey && decodedSignature && *decodedSignature == genuine;
  const Error err = verifyUpdateSignature(keyText, signatureText, checksum);
  FUZZ_CHECK(!err == isGenuine, "key " + fuzz::shown(keyText) + " signature " + fuzz::shown(signatureText) +
                                    " checksum " + fuzz::shown(checksum) + ": " +
                                    (err ? err.message() : std::string("verified")));
  if (err && decodedKeys && decodedSignature) {
    FUZZ_CHECK(err.message() == "signature verification failed", err.message());
  }
  return 0;
}
