#include "devhub/update_signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/signature.h"
#include "devhub/certificates.h"
#include "support/temp_dir.h"
#include "support/update_signer.h"

namespace tessel::devhub {
namespace {

using tessel::testing::readWholeFile;
using tessel::testing::ScopedTempDir;
using ::testing::HasSubstr;
using ::testing::Not;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class UpdateSigningTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_;
  std::string state_ = dir_.file("state");
};

// What keygen and sign make is what the agent accepts: the public key it is
// given and the signature over the file's digest pass the agent's own check,
// and a signature does not pass for another file's digest.
TEST_F(UpdateSigningTest, SignaturesPassTheAgentsVerification) {
  Result<UpdateKeyPair> made = makeUpdateKey(state_, /*replace=*/false);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->Made);
  const std::string publicKey = made->PublicKey;
  EXPECT_EQ(readWholeFile(state_ + "/update-signing.pub"), publicKey + "\n");
  EXPECT_EQ(modeOf(state_ + "/update-signing.key"), 0600u);
  EXPECT_EQ(modeOf(state_ + "/update-signing.pub"), 0644u);
  EXPECT_EQ(modeOf(state_), 0700u);
  EXPECT_THAT(readWholeFile(state_ + "/update-signing.key"), Not(HasSubstr(publicKey)));

  Result<UpdateKey> key = UpdateKey::load(state_);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->publicKeyBase64(), publicKey);

  // Larger than one read, so the digest is taken piece by piece.
  std::string content(200 << 10, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  Result<SignedFile> signedFile = signFile(*key, dir_.write("agent", content));
  ASSERT_TRUE(signedFile) << signedFile.error().message();
  EXPECT_EQ(signedFile->SHA256, tessel::testing::sha256Hex(content));
  EXPECT_FALSE(verifyUpdateSignature(publicKey, signedFile->Signature, signedFile->SHA256));

  Result<SignedFile> other = signFile(*key, dir_.write("other", content + "x"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(verifyUpdateSignature(publicKey, other->Signature, signedFile->SHA256));
}

// An existing pair is kept unless replace says otherwise: agents hold its
// public key, and a new pair would lock them out of updates. Asked again,
// keygen gives the kept pair's public key, taken from the private key that
// signs, so a script may call it every time it runs.
TEST_F(UpdateSigningTest, KeygenKeepsAnExistingPairUnlessToldToReplaceIt) {
  Result<UpdateKeyPair> first = makeUpdateKey(state_, false);
  ASSERT_TRUE(first);
  const std::string keyText = readWholeFile(state_ + "/update-signing.key");
  // A public key file that went astray does not change what is given.
  dir_.write("state/update-signing.pub", "c3RhbGU=\n");
  Result<UpdateKeyPair> again = makeUpdateKey(state_, false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->Made);
  EXPECT_EQ(again->PublicKey, first->PublicKey);
  EXPECT_EQ(readWholeFile(state_ + "/update-signing.key"), keyText);
  EXPECT_EQ(readWholeFile(state_ + "/update-signing.pub"), "c3RhbGU=\n");

  // A private key that cannot sign is not passed over in silence, nor
  // replaced without being asked.
  dir_.write("state/update-signing.key", "garbage");
  Result<UpdateKeyPair> unusable = makeUpdateKey(state_, false);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message(), "update signing key \"" + state_ +
                                            "/update-signing.key\": not an Ed25519 private key; give --replace to "
                                            "make a new one");
  EXPECT_EQ(readWholeFile(state_ + "/update-signing.key"), "garbage");

  // A public key alone (the private one lost) is not overwritten either.
  std::filesystem::remove(state_ + "/update-signing.key");
  Result<UpdateKeyPair> orphan = makeUpdateKey(state_, false);
  ASSERT_FALSE(orphan);
  EXPECT_THAT(orphan.error().message(), HasSubstr("update-signing.pub\" exists already; give --replace"));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/update-signing.key"));

  Result<UpdateKeyPair> replaced = makeUpdateKey(state_, true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(replaced->Made);
  EXPECT_NE(replaced->PublicKey, first->PublicKey);
  Result<UpdateKey> key = UpdateKey::load(state_);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->publicKeyBase64(), replaced->PublicKey);
  EXPECT_EQ(readWholeFile(state_ + "/update-signing.pub"), replaced->PublicKey + "\n");
}

TEST_F(UpdateSigningTest, KeysThatCannotSignAreRefused) {
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  Result<HubCertificates> certs = makeHubCertificates("test", std::chrono::hours(1));
  ASSERT_TRUE(certs);
  const std::string keyFile = state_ + "/update-signing.key";
  struct Case {
    const char* name;
    std::string content;  // nothing is written when empty
    std::string error;
  } cases[] = {
      {"missing", "", "no update signing key at \"" + keyFile + "\": make one with skarvo-devhub keygen"},
      {"not PEM", "garbage", "update signing key \"" + keyFile + "\": not an Ed25519 private key"},
      // A key of another kind: a P-256 key like the hub's server key.
      {"P-256", certs->ServerKey, "update signing key \"" + keyFile + "\": not an Ed25519 private key"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(keyFile);
    if (!c.content.empty()) dir_.write("state/update-signing.key", c.content);
    Result<UpdateKey> key = UpdateKey::load(state_);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().message(), c.error) << c.name;
  }
}

// The offer is what heartbeat replies announce: the file's digest taken at
// start, signed unless told otherwise, served under a path made from the
// file's name.
TEST_F(UpdateSigningTest, OffersAreSignedUnlessToldOtherwise) {
  const std::string script = "#!/bin/sh\necho 'skarvo-tessel v2.0 (source: build ldflags)'\n";
  const std::string file = dir_.write("agent v2+x", script);
  std::filesystem::permissions(file, std::filesystem::perms(0755));
  const std::string digest = tessel::testing::sha256Hex(script);

  Result<UpdateOffer> noKey = makeUpdateOffer("2.0", file, true, false, state_, "https://localhost:1");
  ASSERT_FALSE(noKey);
  EXPECT_THAT(noKey.error().message(), HasSubstr("--update-file: no update signing key at"));
  EXPECT_THAT(noKey.error().message(), HasSubstr(", or give --unsigned-update"));

  Result<UpdateOffer> bare = makeUpdateOffer("2.0", file, false, true, state_, "https://localhost:1");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->Path, "/updates/agent%20v2%2Bx");
  EXPECT_EQ(bare->DownloadURL, "https://localhost:1/updates/agent%20v2%2Bx");
  EXPECT_EQ(bare->SHA256, digest);
  EXPECT_EQ(bare->Signature, "");
  EXPECT_EQ(bare->Size, static_cast<int64_t>(script.size()));
  EXPECT_FALSE(bare->InstallNow);

  Result<UpdateKeyPair> keyPair = makeUpdateKey(state_, false);
  ASSERT_TRUE(keyPair);
  const std::string publicKey = keyPair->PublicKey;
  Result<UpdateOffer> offer = makeUpdateOffer("2.0", file, true, false, state_, "https://localhost:1");
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->PublicKey, publicKey);
  EXPECT_TRUE(offer->InstallNow);
  EXPECT_FALSE(verifyUpdateSignature(publicKey, offer->Signature, digest));

  const std::string other = dir_.write("other", "#!/bin/sh\necho 'skarvo-tessel 1.9 (source: default)'\n");
  const std::string failing = dir_.write("failing", "#!/bin/sh\nexit 3\n");
  const std::string plain = dir_.write("plain", "not a program");
  for (const std::string& p : {other, failing}) std::filesystem::permissions(p, std::filesystem::perms(0755));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_.file("missing"), "--update-file: stat " + dir_.file("missing") + ": No such file or directory"},
      {dir_.path(), "--update-file: \"" + dir_.path() + "\" is not a regular file"},
      {other, "--update-file: \"" + other + "\" reports version \"1.9\", not the announced \"2.0\""},
      {failing, "--update-file: \"" + failing + "\" does not tell its version with --version (exited with status 3)"},
      {plain, "--update-file: \"" + plain + "\" does not tell its version with --version (start " + plain +
                  ": Permission denied)"},
  };
  for (const Case& c : cases) {
    Result<UpdateOffer> refused = makeUpdateOffer("2.0", c.path, true, false, state_, "https://localhost:1");
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

// A key change on the hub: the next pair is made beside the current one
// (and kept like it), an offer signed with either names both keys for the
// agents, current first, and promoting makes the next pair the current one.
TEST_F(UpdateSigningTest, TheNextKeySignsBesideTheCurrentOneAndIsPromoted) {
  const std::string script = "#!/bin/sh\necho 'skarvo-tessel v2.0 (source: build ldflags)'\n";
  const std::string file = dir_.write("agent", script);
  std::filesystem::permissions(file, std::filesystem::perms(0755));
  const std::string digest = tessel::testing::sha256Hex(script);

  Result<std::string> nothing = promoteNextUpdateKey(state_);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "no next update signing key at \"" + state_ + "/update-signing-next.key\"");
  Result<UpdateKey> noNext = UpdateKey::load(state_, KeySlot::kNext);
  ASSERT_FALSE(noNext);
  EXPECT_THAT(noNext.error().message(), HasSubstr("make one with skarvo-devhub keygen --next"));

  Result<UpdateKeyPair> current = makeUpdateKey(state_, false);
  Result<UpdateKeyPair> next = makeUpdateKey(state_, false, KeySlot::kNext);
  ASSERT_TRUE(current && next);
  EXPECT_TRUE(next->Made);
  EXPECT_NE(next->PublicKey, current->PublicKey);
  EXPECT_EQ(readWholeFile(state_ + "/update-signing-next.pub"), next->PublicKey + "\n");
  Result<UpdateKeyPair> kept = makeUpdateKey(state_, false, KeySlot::kNext);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->Made);
  EXPECT_EQ(kept->PublicKey, next->PublicKey);

  const std::string both = current->PublicKey + "," + next->PublicKey;
  for (KeySlot slot : {KeySlot::kCurrent, KeySlot::kNext}) {
    const std::string& signer = slot == KeySlot::kNext ? next->PublicKey : current->PublicKey;
    const std::string& other = slot == KeySlot::kNext ? current->PublicKey : next->PublicKey;
    Result<UpdateOffer> offer = makeUpdateOffer("2.0", file, true, false, state_, "https://localhost:1", slot);
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_EQ(offer->PublicKey, signer);
    EXPECT_EQ(offer->TrustedKeys, both);
    EXPECT_FALSE(verifyUpdateSignature(signer, offer->Signature, digest));
    EXPECT_TRUE(verifyUpdateSignature(other, offer->Signature, digest));
    EXPECT_FALSE(verifyUpdateSignature(both, offer->Signature, digest));
  }

  Result<std::string> promoted = promoteNextUpdateKey(state_);
  ASSERT_TRUE(promoted) << promoted.error().message();
  EXPECT_EQ(*promoted, next->PublicKey);
  Result<UpdateKey> now = UpdateKey::load(state_);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->publicKeyBase64(), next->PublicKey);
  EXPECT_EQ(readWholeFile(state_ + "/update-signing.pub"), next->PublicKey + "\n");
  EXPECT_FALSE(std::filesystem::exists(state_ + "/update-signing-next.key"));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/update-signing-next.pub"));
  Result<UpdateOffer> after = makeUpdateOffer("2.0", file, true, false, state_, "https://localhost:1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->TrustedKeys, next->PublicKey);
}

}  // namespace
}  // namespace tessel::devhub
