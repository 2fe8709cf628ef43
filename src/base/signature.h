// Update signatures: the hub announces each update with an Ed25519 signature
// over the update's SHA-256 digest, and the agent checks it against the update
// public key of its configuration before it accepts a downloaded file.
//
// The signed message is the digest written as 64 lower-case hexadecimal
// digits, nothing before or after it; the signature is plain Ed25519
// (RFC 8032: no pre-hash, empty context). Key and signature arrive as text,
// standard base64 (padding required; CR and LF inside are skipped) or,
// failing that, hexadecimal. Text that decodes as base64 is taken as base64
// whatever its length, so hexadecimal is only read from text that is not
// valid base64.
//
// The update key setting may hold several keys, so that a fleet can trust a
// new signing key beside the old one while the signer changes over: a
// signature is good when any of them verifies it. Keys in a list are
// separated by commas or white space (neither occurs inside base64 or hex)
// and named by their fingerprint, the first 8 hexadecimal digits of the
// SHA-256 of the raw 32-byte key.
//
// Errors are plain texts without a prefix, made for the update log and the
// "failed" status report. Everything here is a pure function of its
// arguments and may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessel {

using Ed25519PublicKey = std::array<unsigned char, 32>;

// The trimmed key text as 32 bytes. Errors: "update public key missing",
// "public key must be base64 or hex encoded", "invalid public key length %d".
Result<Ed25519PublicKey> decodeEd25519PublicKey(std::string_view raw);

// The most keys the update key setting may hold.
inline constexpr size_t kMaxUpdatePublicKeys = 8;

// The update key setting as its keys, in order. A text that decodes whole as
// one key, or that holds no separator between two items, is one key, read
// and refused exactly as decodeEd25519PublicKey does. A list of 2 to
// kMaxUpdatePublicKeys keys fails on its first bad key with "key %d of %d: "
// and that key's error; more keys fail with "%d update public keys, at most
// 8"; a key given twice (in any form) fails with "key %d of %d is key %d
// again": a repeated key is most often the old key pasted where the new one
// was meant, which would otherwise only show when the new key signs.
Result<std::vector<Ed25519PublicKey>> decodeUpdatePublicKeys(std::string_view raw);

// Whether the setting is a list (two or more items), which decodeUpdatePublicKeys
// reads item by item, rather than one key.
bool isUpdatePublicKeyList(std::string_view raw);

// The key's fingerprint: 8 lower-case hexadecimal digits.
std::string updateKeyFingerprint(const Ed25519PublicKey& key);

// The trimmed signature text as bytes, however many. Errors: "signature
// missing", "signature must be base64 or hex encoded".
Result<std::vector<unsigned char>> decodeSignature(std::string_view raw);

// No error when signatureRaw is a valid signature by publicKeyRaw over
// checksum (trimmed and lower-cased). A key or signature that cannot be
// decoded gives its decoding error; any signature that does not verify (wrong
// length, a key that is not a curve point, another message) gives "signature
// verification failed".
Error verifyUpdateSignature(std::string_view publicKeyRaw, std::string_view signatureRaw, std::string_view checksum);

// Which key of the setting verified a signature.
struct verifiedBy {
  size_t Index = 0;  // from 0, in the setting's order
  size_t Count = 1;  // keys in the setting
  std::string Fingerprint;
};

// verifyUpdateSignature for a setting of one or more keys (publicKeysRaw, as
// decodeUpdatePublicKeys reads it): the first key that verifies the
// signature, else the key list's decoding error, the signature's, or
// "signature verification failed" when none verifies it. The keys are tried
// in order, so a signature by the last of 8 costs 8 verifications.
Result<verifiedBy> verifyUpdateSignatureByAnyKey(std::string_view publicKeysRaw, std::string_view signatureRaw,
                                                 std::string_view checksum);

}  // namespace tessel
