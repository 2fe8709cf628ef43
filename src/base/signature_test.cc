/*
 * Drives the text decoders and the Ed25519 check with keys and signatures made during the run. Raw
 * bytes are turned into base64 or hexadecimal text and passed through the public functions, and
 * the outcome is reduced to one string that a table row can hold: a short summary or the exact
 * error text. Rewording an error in the decoders or the verifier therefore breaks rows here.
 */
#include "base/signature.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "support/update_signer.h"

namespace tessel {
namespace {

using testing::UpdateSigner;
std::string base64(const std::string& bytes) { return testing::base64Text(bytes); }
std::string hex(const std::string& bytes) { return testing::hexText(bytes); }

// "ok N" for N decoded bytes, else the error text.
template <class T>
std::string outcome(const Result<T>& r) {
  // T needs only size(), so one helper serves both the fixed key array, which can only give "ok
  // 32", and the signature vector.
  return r ? "ok " + std::to_string(r->size()) : r.error().message();
}

// Each text goes through both decoders, which share the decoding and differ in the length check:
// 64 bytes are "ok 64" as a signature and an error as a key. Base64 is tried first, so 64 hex
// digits are 16 groups of four and give 48 bytes, while 66 digits do not divide by four, fall
// through to hexadecimal and give 33.
TEST(DecodeKeyAndSignature, TextForms) {
  const std::string key32(32, '\x5a');
  const std::string key44 = base64(key32);  // 44 characters with one "="
  const std::string sig64(64, '\x11');
  struct Case {
    std::string raw;
    std::string wantKey;
    std::string wantSignature;
  } cases[] = {
      {key44, "ok 32", "ok 32"},
      {"  " + key44 + "\n", "ok 32", "ok 32"},
      {key44.substr(0, 20) + "\r\n" + key44.substr(20), "ok 32", "ok 32"},
      {base64(sig64), "invalid public key length 64", "ok 64"},
      // Unpadded base64 is neither form; hex digits are not either.
      {key44.substr(0, 43), "public key must be base64 or hex encoded", "signature must be base64 or hex encoded"},
      {key44.substr(0, 20) + " " + key44.substr(20), "public key must be base64 or hex encoded",
       "signature must be base64 or hex encoded"},
      {"QQ==QQ==", "public key must be base64 or hex encoded", "signature must be base64 or hex encoded"},
      {"Q===", "public key must be base64 or hex encoded", "signature must be base64 or hex encoded"},
      {base64(std::string(31, '\x01')), "invalid public key length 31", "ok 31"},
      // Hex whose length is a multiple of four is valid base64 and read as such.
      {hex(key32), "invalid public key length 48", "ok 48"},
      {hex(sig64), "invalid public key length 96", "ok 96"},
      {hex(std::string(33, '\xab')), "invalid public key length 33", "ok 33"},
      {"ABCDEF" + hex(std::string(30, '\x0f')), "invalid public key length 33", "ok 33"},  // upper-case digits
      {"abc", "public key must be base64 or hex encoded", "signature must be base64 or hex encoded"},
      {"not a key!", "public key must be base64 or hex encoded", "signature must be base64 or hex encoded"},
      {" \t\r\n ", "update public key missing", "signature missing"},
      {"", "update public key missing", "signature missing"},
  };
  // A "=" counts as padding only in the last two places. In "QQ==QQ==" the third character is
  // looked up as a digit and refused, and so is the second in "Q===".
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(decodeEd25519PublicKey(c.raw)), c.wantKey) << '"' << c.raw << '"';
    EXPECT_EQ(outcome(decodeSignature(c.raw)), c.wantSignature) << '"' << c.raw << '"';
  }
}

TEST(DecodeKeyAndSignature, Base64BytesAreExact) {
  const std::string bytes = "\x00\x01\xfe\xff\x80 update";
  for (size_t n = 0; n <= bytes.size(); ++n) {  // each padding length
    std::string part = bytes.substr(0, n);
    if (part.empty()) continue;
    Result<std::vector<unsigned char>> got = decodeSignature(base64(part));
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(std::string(got->begin(), got->end()), part) << n;
  }
}

// The rows start from one good set of key, signature and digest and alter parts of it. Text that
// cannot be decoded keeps its own error, while input that decodes but does not verify ends in one
// common message.
TEST(VerifyUpdateSignature, AgainstAKeyMadeHere) {
  UpdateSigner signer;
  ASSERT_TRUE(signer.ok());
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::string otherDigest = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
  std::string upperDigest = digest;
  // toupper needs a value in the range of unsigned char, hence the inner cast. The result serves
  // twice: as a checksum it is lower-cased again and passes, but a signature made over it fails,
  // because the message verified is the lower-case text.
  for (char& c : upperDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string key = base64(signer.publicKey());
  const std::string good = base64(signer.sign(digest));

  std::string offCurve(32, '\0');  // y = 2 is no point of the curve
  // Ed25519 stores y with its lowest byte first, so this byte alone makes it 2. The key still has
  // 32 bytes and decodes; the refusal comes from the verification.
  offCurve[0] = 2;

  struct Case {
    const char* name;
    std::string key, signature, checksum;
    std::string want;  // "" for a valid signature
  } cases[] = {
      {"good", key, good, digest, ""},
      {"checksum upper-case with a line end", key, good, upperDigest + "\n", ""},
      {"signature padded with blanks", " " + key + "\n", "\t" + good + " ", digest, ""},
      {"signature for another digest", key, base64(signer.sign(otherDigest)), digest, "signature verification failed"},
      {"signed the upper-case digest text", key, base64(signer.sign(upperDigest)), digest,
       "signature verification failed"},
      {"off-curve key", base64(offCurve), good, digest, "signature verification failed"},
      {"all-zero key", base64(std::string(32, '\0')), good, digest, "signature verification failed"},
      {"short signature", key, base64(signer.sign(digest).substr(0, 63)), digest, "signature verification failed"},
      {"signature as 128 hex digits", key, hex(signer.sign(digest)), digest, "signature verification failed"},
      {"key of another signer", base64(UpdateSigner().publicKey()), good, digest, "signature verification failed"},
      {"key missing", "  ", good, digest, "update public key missing"},
      {"key not decodable", "zz", good, digest, "public key must be base64 or hex encoded"},
      {"signature missing", key, "", digest, "signature missing"},
      {"signature not decodable", key, "!!", digest, "signature must be base64 or hex encoded"},
  };
  // A 64-byte signature written as 128 hex digits is read as base64 and gives 96 bytes, so it
  // decodes without error and fails only when verified.
  for (const Case& c : cases) {
    Error err = verifyUpdateSignature(c.key, c.signature, c.checksum);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

// The update key setting as a list: a signature is good under any of its
// keys, and the list is refused whole, naming the key at fault, when one of
// them cannot be read.
TEST(UpdateKeyList, AnyKeyVerifiesAndTheListIsReadWhole) {
  UpdateSigner oldSigner, newSigner, strangerSigner;
  ASSERT_TRUE(oldSigner.ok() && newSigner.ok() && strangerSigner.ok());
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::string oldKey = base64(oldSigner.publicKey()), newKey = base64(newSigner.publicKey());
  const std::string byNew = base64(newSigner.sign(digest)), byOld = base64(oldSigner.sign(digest));
  // The expected fingerprint comes from the support code's digest of the raw key bytes, not from
  // updateKeyFingerprint. Its 8 digits are the first 4 bytes of the digest.
  const std::string oldPrint = testing::sha256Hex(oldSigner.publicKey()).substr(0, 8);
  const std::string newPrint = testing::sha256Hex(newSigner.publicKey()).substr(0, 8);
  std::vector<std::string> eight;
  // The keys must all differ, since a repeated one is refused before any signature is tried. With
  // newKey last, seven keys fail first and Index 7 verifies, shown as "by 8 of 8".
  for (int i = 0; i < 7; ++i) eight.push_back(base64(UpdateSigner().publicKey()));
  eight.push_back(newKey);
  std::string eightKeys, nineKeys;
  // The last key gets a comma too. Nothing follows it, so eightKeys still counts 8 items, and
  // adding oldKey makes 9, one above kMaxUpdatePublicKeys.
  for (const std::string& k : eight) eightKeys += k + ",";
  nineKeys = eightKeys + oldKey;

  struct Case {
    const char* name;
    std::string keys, signature;
    std::string want;  // "by N of M, <fingerprint>" or the error text
  } cases[] = {
      {"one key", newKey, byNew, "by 1 of 1, " + newPrint},
      {"good under the second key", oldKey + "," + newKey, byNew, "by 2 of 2, " + newPrint},
      {"good under the first key", oldKey + ", " + newKey, byOld, "by 1 of 2, " + oldPrint},
      {"white space between", " " + oldKey + "\n\t" + newKey + " \n", byNew, "by 2 of 2, " + newPrint},
      // Each key is read as a key alone would be: 64 hex digits are base64 too
      // and give 48 bytes, so a key in hex is refused in a list as alone.
      {"mixed base64 and hex", oldKey + " " + hex(newSigner.publicKey()), byNew,
       "key 2 of 2: invalid public key length 48"},
      {"eight keys, the last one signed", eightKeys, byNew, "by 8 of 8, " + newPrint},
      {"bad under all", oldKey + "," + base64(strangerSigner.publicKey()), byNew, "signature verification failed"},
      {"nine keys", nineKeys, byNew, "9 update public keys, at most 8"},
      {"duplicate key", oldKey + "," + newKey + "," + oldKey, byNew, "key 3 of 3 is key 1 again"},
      {"duplicate with other separators", newKey + "\n" + oldKey + " , " + newKey + "\n", byNew,
       "key 3 of 3 is key 1 again"},
      {"one bad key among good ones", oldKey + ",not-a-key," + newKey, byNew,
       "key 2 of 3: public key must be base64 or hex encoded"},
      {"a short key among good ones", oldKey + "," + newKey.substr(0, 43), byNew,
       "key 2 of 2: public key must be base64 or hex encoded"},
      {"separators only", " , ,", byNew, "public key must be base64 or hex encoded"},
      {"one key and a trailing comma", newKey + ",", byNew, "public key must be base64 or hex encoded"},
      {"signature bad with good keys", oldKey + "," + newKey, "!!", "signature must be base64 or hex encoded"},
  };
  // A single key with a trailing comma does not decode whole and leaves only one item, so it gets
  // the plain error without a "key 1 of 1" in front. The keys are read before the signature, so
  // "!!" is reported only because both keys are good.
  for (const Case& c : cases) {
    Result<verifiedBy> by = verifyUpdateSignatureByAnyKey(c.keys, c.signature, digest);
    // Index counts from 0, the expected texts from 1.
    std::string got = by ? "by " + std::to_string(by->Index + 1) + " of " + std::to_string(by->Count) + ", " +
                               by->Fingerprint
                         : by.error().message();
    EXPECT_EQ(got, c.want) << c.name;
    // The plain check agrees.
    Error plain = verifyUpdateSignature(c.keys, c.signature, digest);
    EXPECT_EQ(plain ? plain.message() : got, got) << c.name;
  }
}

// A base64 key broken over lines stays one key, as it always was: line
// breaks separate keys only where the whole text is not one key.
TEST(UpdateKeyList, LineBreaksInsideOneKey) {
  UpdateSigner a, b;
  const std::string aKey = base64(a.publicKey());
  // Split at the break, this would be pieces of 20 and 24 characters, 15 and 17 bytes, neither of
  // them a key. Decoding the whole text first skips CR and LF and finds all 32 bytes.
  const std::string broken = aKey.substr(0, 20) + "\r\n" + aKey.substr(20);
  Result<std::vector<Ed25519PublicKey>> keys = decodeUpdatePublicKeys(broken);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_FALSE(isUpdatePublicKeyList(broken));
  EXPECT_FALSE(isUpdatePublicKeyList(" " + aKey + "\n"));
  // Without the line break the two keys are 88 characters, a multiple of four, but the "=" ending
  // the first is the 44th, outside the final padding. The text is therefore refused as one key and
  // split into two items.
  EXPECT_TRUE(isUpdatePublicKeyList(aKey + "\n" + base64(b.publicKey())));
}

}  // namespace
}  // namespace tessel
