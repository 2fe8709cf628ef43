/*
 * Checks the hub's start-up texts by feeding small inputs through the functions that build them
 * and comparing the results, mostly as whole strings. Token files go through readTokenFile. The
 * settings list from agentSettings is rendered twice, by envFileText from each Line and by
 * listeningText from Shown or Line plus the note, so one list must satisfy both outputs. Order
 * within the list matters, because some checks pick an entry by its index. The last test also
 * hands the shown token line to a real shell, which proves the quoting by what the shell makes of
 * it.
 */
#include "devhub/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tessel::devhub {
namespace {

using tessel::testing::ChildProcess;
using tessel::testing::ScopedTempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The token is the first line alone, trimmed; a file that holds none, or
// cannot be read as a regular file, stops the hub with a reason.
TEST(LaunchTest, TokenFileGivesItsFirstLineTrimmed) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir(dir.file("a-directory").c_str(), 0700), 0);
  struct Case {
    // Serves as the file name under dir as well as the label in a failure message.
    const char* name;
    std::string content;  // written to "token" unless name is a path of its own
    std::string want;     // the token, or the error
  } cases[] = {
      {"token", "s3cret", "s3cret"},
      {"token", " \ts3cret \r\nsecond line\n", "s3cret"},
      {"token", "\xc2\xa0s3cret\xc2\xa0\n", "s3cret"},
      {"token", "\nsecond line\n", "--token-file: \"" + dir.file("token") + "\" holds no token"},
      {"token", "", "--token-file: \"" + dir.file("token") + "\" holds no token"},
      {"token", std::string(64 << 10, 'a') + "b",
       "--token-file: cannot read \"" + dir.file("token") + "\" as a regular file"},
      {"missing", "", "--token-file: cannot read \"" + dir.file("missing") + "\" as a regular file"},
      {"a-directory", "", "--token-file: cannot read \"" + dir.file("a-directory") + "\" as a regular file"},
  };
  for (const Case& c : cases) {
    // Cases named "token" reuse one path, so each must write its content before reading. The other
    // names are left alone: "missing" has to stay absent, and "a-directory" was made above.
    if (std::string(c.name) == "token") dir.write("token", c.content);
    Result<std::string> token = readTokenFile(dir.file(c.name));
    // Value and error message share one comparison. The content is cut to 40 bytes in the failure
    // text because the oversized case holds 65537 bytes, one above the 64 KiB limit.
    EXPECT_EQ(token ? *token : token.error().message(), c.want) << c.name << " " << c.content.substr(0, 40);
  }
}

// What an agent is told, on the console and in the env file, for each way
// the hub serves.
TEST(LaunchTest, AgentSettingsForHTTPSAndPlainHTTP) {
  StoredCertificates certs;
  certs.CACertFile = "/s/ca.pem";
  certs.Made = true;
  // Token and update are left at their empty defaults, so neither adds a setting.
  std::vector<AgentSetting> https = agentSettings(false, 8443, certs, "lc_abc");
  EXPECT_EQ(envFileText(https),
            "KORVA_HUB_URL=https://localhost:8443/api/report\n"
            "KORVA_AGENT_CA_CERT_FILE=/s/ca.pem\n"
            "KORVA_CLAIM_TOKEN=lc_abc\n");
  EXPECT_EQ(listeningText(false, 8443, https, /*tokenChecked=*/true),
            "Skarvo development hub listening on https://127.0.0.1:8443\n"
            "Point an agent at it with:\n"
            "  KORVA_HUB_URL=https://localhost:8443/api/report\n"
            "  KORVA_AGENT_CA_CERT_FILE=/s/ca.pem   (made now)\n"
            "  KORVA_CLAIM_TOKEN=lc_abc   (link code issued by this hub)\n"
            "Bearer token: required (from --token-file)\n"
            "Press Ctrl-C to stop.\n");
  // Made changes only the note. The certificate entry is at index 1 because the hub URL always
  // comes first.
  certs.Made = false;
  EXPECT_EQ(agentSettings(false, 8443, certs, "lc_abc")[1].Note, "reused");

  // certs still names a CA file, but plain HTTP puts KORVA_ALLOW_HTTP_TARGETS in that place and
  // the path must not show up.
  std::vector<AgentSetting> plain = agentSettings(true, 9000, certs, "lc_def");
  EXPECT_EQ(envFileText(plain),
            "KORVA_HUB_URL=http://localhost:9000/api/report\n"
            "KORVA_ALLOW_HTTP_TARGETS=true\n"
            "KORVA_CLAIM_TOKEN=lc_def\n");
  EXPECT_EQ(listeningText(true, 9000, plain, /*tokenChecked=*/false),
            "Skarvo development hub listening on http://127.0.0.1:9000\n"
            "Point an agent at it with:\n"
            "  KORVA_HUB_URL=http://localhost:9000/api/report\n"
            "  KORVA_ALLOW_HTTP_TARGETS=true\n"
            "  KORVA_CLAIM_TOKEN=lc_def   (link code issued by this hub)\n"
            "Bearer token: not checked\n"
            "Press Ctrl-C to stop.\n");
}

// With an update offered, the agent is also told what its install needs,
// and the console shows what is offered.
TEST(LaunchTest, AnOfferedUpdateAddsWhatItsInstallNeeds) {
  StoredCertificates certs;
  certs.CACertFile = "/s/ca.pem";
  UpdateOffer offer;
  offer.Version = "0.0.1-dev";
  offer.File = "/b/skarvo-tessel-next";
  offer.DownloadURL = "https://localhost:8443/updates/skarvo-tessel-next";
  offer.SHA256 = "5e7f";
  offer.Signature = "c2ln";
  offer.PublicKey = "a2V5";
  offer.InstallNow = true;
  // 3 << 20 is 3145728 bytes, which the console text gives as 3.0 MiB.
  offer.Size = 3 << 20;
  // TrustedKeys is not set, so the key setting falls back to PublicKey alone.
  std::vector<AgentSetting> signedOffer = agentSettings(false, 8443, certs, "lc_abc", {}, offer);
  EXPECT_EQ(envFileText(signedOffer),
            "KORVA_HUB_URL=https://localhost:8443/api/report\n"
            "KORVA_AGENT_CA_CERT_FILE=/s/ca.pem\n"
            "KORVA_CLAIM_TOKEN=lc_abc\n"
            "KORVA_AGENT_UPDATE_PUBLIC_KEY=a2V5\n");
  // An empty settings list leaves nothing under the "Point an agent" line, so the comparison is
  // about the update block.
  EXPECT_EQ(listeningText(false, 8443, {}, false, offer),
            "Skarvo development hub listening on https://127.0.0.1:8443\n"
            "Point an agent at it with:\n"
            "Bearer token: not checked\n"
            "Update v0.0.1-dev offered to agents of other versions, install now:\n"
            "  https://localhost:8443/updates/skarvo-tessel-next   (/b/skarvo-tessel-next, 3.0 MiB)\n"
            "  sha256 5e7f\n"
            "  signature c2ln\n"
            "Press Ctrl-C to stop.\n");

  // The empty Signature is what selects the unsigned setting; PublicKey is not consulted on that
  // path.
  offer.Signature = offer.PublicKey = "";
  offer.InstallNow = false;
  EXPECT_EQ(envFileText(agentSettings(true, 9000, certs, "lc_def", {}, offer)),
            "KORVA_HUB_URL=http://localhost:9000/api/report\n"
            "KORVA_ALLOW_HTTP_TARGETS=true\n"
            "KORVA_CLAIM_TOKEN=lc_def\n"
            "KORVA_AGENT_ALLOW_UNSIGNED_UPDATES=true\n"
            "KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS=true\n");
  // The download address still starts with https although the hub is plain HTTP: listeningText
  // prints the offer's URL as given and does not rebuild it.
  EXPECT_THAT(listeningText(true, 9000, {}, false, offer),
              HasSubstr("other versions, not to install yet:\n  https://localhost:8443/updates/"
                        "skarvo-tessel-next   (/b/skarvo-tessel-next, 3.0 MiB)\n  sha256 5e7f\n  unsigned\n"));
}

// With a bearer token the agent is told KORVA_AGENT_TOKEN: the env file, its
// owner's alone, holds the token; the console only where it is, as a line
// that a shell turns into the token the hub reads from the file (its first
// line), whatever the file's name.
TEST(LaunchTest, TheTokenIsWrittenToTheEnvFileAndShownAsWhereItIs) {
  StoredCertificates certs;
  certs.CACertFile = "/s/ca.pem";
  // The path is only put into text here, so no such file has to exist. All its characters are
  // plain to a shell, hence no quotes around it below.
  std::vector<AgentSetting> settings = agentSettings(false, 8443, certs, "lc_abc", {"s3cret", "/etc/hub/token"});
  EXPECT_EQ(envFileText(settings),
            "KORVA_HUB_URL=https://localhost:8443/api/report\n"
            "KORVA_AGENT_CA_CERT_FILE=/s/ca.pem\n"
            "KORVA_AGENT_TOKEN=s3cret\n"
            "KORVA_CLAIM_TOKEN=lc_abc\n");
  const std::string console = listeningText(false, 8443, settings, /*tokenChecked=*/true);
  EXPECT_THAT(console, HasSubstr("  KORVA_AGENT_CA_CERT_FILE=/s/ca.pem   (reused)\n"
                                 "  KORVA_AGENT_TOKEN=\"$(head -n 1 /etc/hub/token)\"   (the bearer token in "
                                 "--token-file, not shown)\n"
                                 "  KORVA_CLAIM_TOKEN=lc_abc   (link code issued by this hub)\n"
                                 "Bearer token: required (from --token-file)\n"));
  // Searches the whole console text, so the token may not leak through a note or another setting
  // either.
  EXPECT_THAT(console, Not(HasSubstr("s3cret")));

  ScopedTempDir dir;
  // Apart from the first, these names need quoting: a space, single quotes with $ and backquotes,
  // and a backslash that must stay a backslash. In the third, it's becomes it'\''s inside the
  // outer quotes.
  for (const std::string name : {"token", "a token", "it's $HOME's `token`", "-token\\n"}) {
    // The value itself looks like shell syntax; the double quotes around $(...) keep its space,
    // and a substitution's result is not expanded again.
    const std::string token = "tok en$(x)'\"";
    std::vector<AgentSetting> named =
        agentSettings(true, 9000, certs, "lc_abc", {token, dir.write(name, token + "\nsecond line\n")});
    // URL, HTTP permission, token and link code make four, with the token at index 2; the
    // assertion guards that index.
    ASSERT_EQ(named.size(), 4u);
    const std::string shown = named[2].Shown;
    // The assignment takes the exit status of head, so an unreadable path stops the && chain and
    // gives a nonzero exit. printf '%s' adds no newline, which lets the output be compared
    // exactly.
    ChildProcess shell({"/bin/sh", "-c", shown + " && printf '%s' \"$KORVA_AGENT_TOKEN\""}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(shell.started());
    EXPECT_EQ(shell.waitForExit(std::chrono::seconds(20)), 0) << shown << "\n" << shell.err();
    EXPECT_EQ(shell.out(), token) << shown;
  }
}

}  // namespace
}  // namespace tessel::devhub
