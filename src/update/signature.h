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
// Errors are plain texts without a prefix, made for the update log and the
// "failed" status report. Everything here is a pure function of its
// arguments and may run on any thread.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessel {

using Ed25519PublicKey = std::array<unsigned char, 32>;

// The trimmed key text as 32 bytes. Errors: "update public key missing",
// "public key must be base64 or hex encoded", "invalid public key length %d".
Result<Ed25519PublicKey> decodeEd25519PublicKey(std::string_view raw);

// The trimmed signature text as bytes, however many. Errors: "signature
// missing", "signature must be base64 or hex encoded".
Result<std::vector<unsigned char>> decodeSignature(std::string_view raw);

// No error when signatureRaw is a valid signature by publicKeyRaw over
// checksum (trimmed and lower-cased). A key or signature that cannot be
// decoded gives its decoding error; any signature that does not verify (wrong
// length, a key that is not a curve point, another message) gives "signature
// verification failed".
Error verifyUpdateSignature(std::string_view publicKeyRaw, std::string_view signatureRaw, std::string_view checksum);

}  // namespace tessel
