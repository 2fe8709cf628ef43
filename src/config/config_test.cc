/*
 * Runs the configuration loader and its small resolver functions against fake environments, hosts
 * and temporary files, and checks the resulting values and the exact console text. Most tests are
 * tables: a row gives the input and the expected result, a fresh fake system is built for it, and
 * one field is compared as text. The layers under test are the build values and host defaults, the
 * environment above them and the JSON file on top, with range and placeholder rules applied to the
 * merged value. The version departs from that order, since the build's beats the environment's and
 * the file cannot set it.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "support/fake_os.h"
#include "support/temp_dir.h"
#include "support/update_signer.h"

namespace tessel {
namespace {

using testing::FakeOs;
using testing::ScopedTempDir;

// The normalised form of the lower-case identifier 4c4c4544-a04b-351f-805e-b2c04f4d3732 behind
// "HOST-". A row that expects this value shows that the given agent key was discarded and the
// host's own was used.
constexpr const char* kHostKey = "HOST-4C4C4544-A04B-351F-805E-B2C04F4D3732";  // from FakeHost's identifier

// Every field of the record as text, by field name.
std::map<std::string, std::string> fields(const Config& c) {
  // Flags become the words "true" and "false", and numbers become decimal text, so one table
  // column can hold the expected value of a field of any type.
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // The list is kept by hand. A field added to Config has to be added here too, and to the two
  // expected maps that list the whole record; until then those comparisons cannot notice it, and
  // asking for it by name throws.
  return {
      {"HubURL", c.HubURL},
      {"BackupHubURL", c.BackupHubURL},
      {"SecretToken", c.SecretToken},
      {"ClaimToken", c.ClaimToken},
      {"AgentName", c.AgentName},
      {"AgentKey", c.AgentKey},
      {"IntervalSec", std::to_string(c.IntervalSec)},
      {"HeartbeatSpread", flag(c.HeartbeatSpread)},
      {"Version", c.Version},
      {"UpdatePublicKey", c.UpdatePublicKey},
      {"AllowIPTargets", flag(c.AllowIPTargets)},
      {"AllowHTTPTargets", flag(c.AllowHTTPTargets)},
      {"AllowHTTPUpdateDownloads", flag(c.AllowHTTPUpdateDownloads)},
      {"AllowUnsignedUpdates", flag(c.AllowUnsignedUpdates)},
      {"AllowUpdateDowngrade", flag(c.AllowUpdateDowngrade)},
      {"CACertFile", c.CACertFile},
      {"ProxyURL", c.ProxyURL},
      {"NoProxy", c.NoProxy},
      {"FailoverAfterFailures", std::to_string(c.FailoverAfterFailures)},
      {"RestartMode", c.RestartMode},
      {"ServiceName", c.ServiceName},
      {"ServiceWrapperPath", c.ServiceWrapperPath},
      {"RestartRequestFile", c.RestartRequestFile},
      {"UpdateHealthWindowSec", std::to_string(c.UpdateHealthWindowSec)},
      {"UpdateProbationSec", std::to_string(c.UpdateProbationSec)},
      {"UpdateMaxBytes", std::to_string(c.UpdateMaxBytes)},
      {"TrayEnabled", flag(c.TrayEnabled)},
      {"TrayAllowUpdateNow", flag(c.TrayAllowUpdateNow)},
  };
}

// One run of the loader with what it printed. The two streams are kept apart because the tests
// check which of them carries a message, not just its wording.
struct Loaded {
  // Holds the load error instead of a record when loading failed, so it has to be tested before it
  // is dereferenced.
  Result<Config> cfg;
  std::string out;  // standard output
  std::string err;  // standard error
  // One field as text, or "error: " and the load error.
  std::string field(const std::string& name) const {
    // A failed load also yields text, so a table row that expected a value reports the load error
    // as a plain mismatch. The same form lets a row expect a failure, as the update key rows do. A
    // misspelt field name makes at() throw, which fails the test.
    return cfg ? fields(*cfg).at(name) : "error: " + cfg.error().message();
  }
};

// Uses the overload that takes the build values and streams, so the result does not depend on what
// was built into the test executable. With the default argument all four build strings are empty
// and only the environment, file and host supply values.
Loaded load(FakeOs& fake, const BuildSettings& build = {}) {
  std::ostringstream out, err;
  Result<Config> cfg = loadConfig(fake.os, build, out, err);
  return Loaded{std::move(cfg), out.str(), err.str()};
}

// Compares the entire record, so a changed default of any listed field fails here. The name and
// key are not fixed defaults: they come from the fake host.
TEST(LoadConfig, DefaultsWithNothingSet) {
  FakeOs fake;
  Loaded got = load(fake);
  // The assertion ends the test before the record is dereferenced below, which would be invalid
  // after a failed load.
  ASSERT_TRUE(got.cfg) << got.cfg.error().message();
  std::map<std::string, std::string> want = {
      {"HubURL", "https://hub.skarvo.example/api/report"},
      {"BackupHubURL", ""},
      {"SecretToken", ""},
      {"ClaimToken", ""},
      {"AgentName", "test-host"},
      {"AgentKey", kHostKey},
      {"IntervalSec", "10"},
      {"HeartbeatSpread", "false"},
      {"Version", "0.0.0-dev"},
      {"UpdatePublicKey", ""},
      {"AllowIPTargets", "false"},
      {"AllowHTTPTargets", "false"},
      {"AllowHTTPUpdateDownloads", "false"},
      {"AllowUnsignedUpdates", "false"},
      {"AllowUpdateDowngrade", "false"},
      {"CACertFile", ""},
      {"ProxyURL", ""},
      {"NoProxy", ""},
      {"FailoverAfterFailures", "3"},
      {"RestartMode", "exec"},
      {"ServiceName", ""},
      {"ServiceWrapperPath", ""},
      {"RestartRequestFile", ""},
      {"UpdateHealthWindowSec", "30"},
      {"UpdateProbationSec", "600"},
      {"UpdateMaxBytes", "268435456"},
      {"TrayEnabled", "true"},
      {"TrayAllowUpdateNow", "true"},
  };
  // Map equality also fails on a missing or an extra name, not just on a different value.
  EXPECT_EQ(fields(*got.cfg), want);
  // Nothing tells the agent where its hub is: it says so.
  EXPECT_EQ(got.out, "");
  // The text is compared whole, so this also shows that values left at their defaults produce no
  // warning of their own.
  EXPECT_EQ(got.err,
            "WARN: KORVA_HUB_URL is not set — heartbeats go to the placeholder "
            "https://hub.skarvo.example/api/report, which no hub answers\n");
}

TEST(LoadConfig, BuildSettingsFillWhatTheEnvironmentLeavesOpen) {
  BuildSettings build{" 3.4.5 ", "build.example", "built-token", " key-from-build= "};
  FakeOs fake;
  Loaded got = load(fake, build);
  EXPECT_EQ(got.field("HubURL"), "https://build.example/api/report");
  EXPECT_EQ(got.field("SecretToken"), "built-token");
  EXPECT_EQ(got.field("UpdatePublicKey"), "key-from-build=");
  EXPECT_EQ(got.field("Version"), "3.4.5");

  // The second load keeps the same build values and changes just the environment, so each
  // difference in the results below comes from precedence: hub, token and update key switch to the
  // environment, the version does not.
  fake.env = {{"KORVA_HUB_URL", "env.example"},
              {"KORVA_AGENT_TOKEN", "env-token"},
              {"KORVA_AGENT_UPDATE_PUBLIC_KEY", "env-key="},
              {"KORVA_AGENT_VERSION", "9.9.9"}};
  got = load(fake, build);
  EXPECT_EQ(got.field("HubURL"), "https://env.example/api/report");
  EXPECT_EQ(got.field("SecretToken"), "env-token");
  EXPECT_EQ(got.field("UpdatePublicKey"), "env-key=");
  EXPECT_EQ(got.field("Version"), "3.4.5");  // the build's version beats the environment
}

// Sets one variable per row and checks just the value; the warnings that go with refused values
// have a table of their own below. Names, keys and the agent token keep their blanks, while the
// claim token, URLs, paths and the restart mode are trimmed. A blank-only claim token becomes
// empty, but a blank-only name falls back to the host name.
TEST(LoadConfig, EnvironmentRules) {
  // Numbers are not trimmed: " 30" and "30 " both give the default 10, while "+30" gives 30. The
  // largest signed 64-bit value, 9223372036854775807, is taken as it is; one more overflows and
  // gives the default. A flag with unknown text becomes false even where the default is true, as
  // "enabled" does for the tray, while a blank one keeps the default.
  struct Case {
    const char* var;
    const char* value;
    const char* field;
    // For a value below its range this is the value the loader puts in its place: 5 seconds
    // becomes 10, a failover count of 0 becomes 3. Probation accepts 0, so its first refused value
    // is -1, which gives 600.
    const char* want;
  } cases[] = {
      {"KORVA_HUB_URL", " HTTPS://Env.Example:8443 ", "HubURL", "https://Env.Example:8443/api/report"},
      {"KORVA_BACKUP_HUB_URL", "backup.example", "BackupHubURL", "https://backup.example/api/report"},
      {"KORVA_AGENT_TOKEN", " tok ", "SecretToken", " tok "},
      {"KORVA_CLAIM_TOKEN", " lc_abc ", "ClaimToken", "lc_abc"},
      {"KORVA_CLAIM_TOKEN", " \t ", "ClaimToken", ""},
      {"KORVA_AGENT_NAME", " web 01 ", "AgentName", " web 01 "},
      {"KORVA_AGENT_NAME", " korva-win-01 ", "AgentName", "test-host"},
      {"KORVA_AGENT_NAME", "   ", "AgentName", "test-host"},
      {"KORVA_AGENT_KEY", " k1 ", "AgentKey", " k1 "},
      {"KORVA_AGENT_KEY", "Korva-Agent-Key-01", "AgentKey", kHostKey},
      {"KORVA_AGENT_KEY", "\u212AORVA-AGENT-\u212AEY-01", "AgentKey", kHostKey},  // Kelvin signs
      {"KORVA_AGENT_KEY", "KORVA-AGENT-KEY-02", "AgentKey", "KORVA-AGENT-KEY-02"},
      {"KORVA_HEARTBEAT_SECONDS", "5", "IntervalSec", "10"},
      {"KORVA_HEARTBEAT_SECONDS", "30", "IntervalSec", "30"},
      {"KORVA_HEARTBEAT_SECONDS", "+30", "IntervalSec", "30"},
      {"KORVA_HEARTBEAT_SECONDS", " 30", "IntervalSec", "10"},
      {"KORVA_HEARTBEAT_SECONDS", "30 ", "IntervalSec", "10"},
      {"KORVA_HEARTBEAT_SECONDS", "30s", "IntervalSec", "10"},
      {"KORVA_HEARTBEAT_SECONDS", "30.0", "IntervalSec", "10"},
      {"KORVA_HEARTBEAT_SECONDS", "+-30", "IntervalSec", "10"},
      {"KORVA_HEARTBEAT_SECONDS", "9223372036854775807", "IntervalSec", "9223372036854775807"},
      {"KORVA_HEARTBEAT_SECONDS", "9223372036854775808", "IntervalSec", "10"},
      {"KORVA_HEARTBEAT_SPREAD", " On ", "HeartbeatSpread", "true"},
      {"KORVA_HEARTBEAT_SPREAD", "1", "HeartbeatSpread", "true"},
      {"KORVA_HEARTBEAT_SPREAD", "spread", "HeartbeatSpread", "false"},
      {"KORVA_HEARTBEAT_SPREAD", "  ", "HeartbeatSpread", "false"},
      {"KORVA_FAILOVER_AFTER_FAILURES", "0", "FailoverAfterFailures", "3"},
      {"KORVA_FAILOVER_AFTER_FAILURES", "-2", "FailoverAfterFailures", "3"},
      {"KORVA_FAILOVER_AFTER_FAILURES", "1", "FailoverAfterFailures", "1"},
      {"KORVA_FAILOVER_AFTER_FAILURES", "-9223372036854775808", "FailoverAfterFailures", "3"},
      {"KORVA_AGENT_VERSION", " 2.1.0 ", "Version", "2.1.0"},
      {"KORVA_AGENT_UPDATE_PUBLIC_KEY", " key= ", "UpdatePublicKey", "key="},
      {"KORVA_ALLOW_IP_TARGETS", "TRUE", "AllowIPTargets", "true"},
      {"KORVA_ALLOW_HTTP_TARGETS", "on", "AllowHTTPTargets", "true"},
      {"KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS", "1", "AllowHTTPUpdateDownloads", "true"},
      {"KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS", "2", "AllowHTTPUpdateDownloads", "false"},
      {"KORVA_AGENT_ALLOW_UNSIGNED_UPDATES", " Yes ", "AllowUnsignedUpdates", "true"},
      {"KORVA_AGENT_ALLOW_UNSIGNED_UPDATES", "enabled", "AllowUnsignedUpdates", "false"},
      {"KORVA_AGENT_ALLOW_UPDATE_DOWNGRADE", " true", "AllowUpdateDowngrade", "true"},
      {"KORVA_AGENT_CA_CERT_FILE", " /etc/ca.pem ", "CACertFile", "/etc/ca.pem"},
      {"KORVA_AGENT_PROXY_URL", " http://u:p@proxy.corp:3128 ", "ProxyURL", "http://u:p@proxy.corp:3128"},
      {"KORVA_AGENT_PROXY_URL", " \t ", "ProxyURL", ""},
      {"KORVA_AGENT_NO_PROXY", " .corp, 10.0.0.1 ", "NoProxy", ".corp, 10.0.0.1"},
      {"KORVA_AGENT_RESTART_MODE", " SystemD ", "RestartMode", "systemd"},
      {"KORVA_AGENT_RESTART_MODE", "  ", "RestartMode", "exec"},
      {"KORVA_AGENT_SERVICE_NAME", " svc ", "ServiceName", "svc"},
      {"KORVA_AGENT_SERVICE_WRAPPER_PATH", " /opt/w.exe ", "ServiceWrapperPath", "/opt/w.exe"},
      {"KORVA_AGENT_RESTART_REQUEST_FILE", " /run/t/req ", "RestartRequestFile", "/run/t/req"},
      {"KORVA_AGENT_UPDATE_HEALTH_SECONDS", "2", "UpdateHealthWindowSec", "2"},
      {"KORVA_AGENT_UPDATE_HEALTH_SECONDS", "0", "UpdateHealthWindowSec", "30"},
      {"KORVA_AGENT_UPDATE_PROBATION_SECONDS", "0", "UpdateProbationSec", "0"},
      {"KORVA_AGENT_UPDATE_PROBATION_SECONDS", "120", "UpdateProbationSec", "120"},
      {"KORVA_AGENT_UPDATE_PROBATION_SECONDS", "-1", "UpdateProbationSec", "600"},
      {"KORVA_AGENT_UPDATE_MAX_BYTES", "1048576", "UpdateMaxBytes", "1048576"},
      {"KORVA_AGENT_UPDATE_MAX_BYTES", "1", "UpdateMaxBytes", "1"},
      {"KORVA_AGENT_UPDATE_MAX_BYTES", "0", "UpdateMaxBytes", "268435456"},
      {"KORVA_AGENT_UPDATE_MAX_BYTES", "-5", "UpdateMaxBytes", "268435456"},
      {"KORVA_AGENT_UPDATE_MAX_BYTES", "1 MiB", "UpdateMaxBytes", "268435456"},
      {"KORVA_AGENT_UPDATE_MAX_BYTES", "9223372036854775807", "UpdateMaxBytes", "9223372036854775807"},
      {"KORVA_AGENT_TRAY_ENABLED", "off", "TrayEnabled", "false"},
      {"KORVA_AGENT_TRAY_ENABLED", "no", "TrayEnabled", "false"},
      {"KORVA_AGENT_TRAY_ENABLED", "enabled", "TrayEnabled", "false"},
      {"KORVA_AGENT_TRAY_ENABLED", " YES\t", "TrayEnabled", "true"},
      {"KORVA_AGENT_TRAY_ENABLED", "   ", "TrayEnabled", "true"},
      {"KORVA_AGENT_TRAY_ALLOW_UPDATE_NOW", "false", "TrayAllowUpdateNow", "false"},
  };
  for (const Case& c : cases) {
    // A new fake for each row keeps one row's variable from reaching the next.
    FakeOs fake;
    fake.env.set(c.var, c.value);
    EXPECT_EQ(load(fake).field(c.field), c.want) << c.var << "=\"" << c.value << "\"";
  }
}

// The environment values differ from both the defaults and the file's values, so the result names
// the layer that won: for the interval, 45 is the file, 30 the environment and 10 the minimum. The
// hub URL is set so that the warning about an unset hub does not mix into the expected text.
TEST(LoadConfig, FileRules) {
  // The environment sets what the file should override or leave alone.
  const std::map<std::string, std::string> env = {{"KORVA_HEARTBEAT_SECONDS", "30"},
                                                  {"KORVA_AGENT_NAME", "env-name"},
                                                  {"KORVA_AGENT_RESTART_MODE", "nssm"},
                                                  {"KORVA_HEARTBEAT_SPREAD", "on"},
                                                  {"KORVA_HUB_URL", "hub.example"}};
  // Shared by the rows whose interval is not a plain integer within 64 bits. The environment's 30
  // stays in force for them, and the other members of the same file still apply, as the
  // "agent_name" row shows.
  const std::string kWrongInterval = "member \"interval_sec\" of KORVA_AGENT_CONFIG_FILE has the wrong type — ignored";
  // The length is passed because the zero bytes would otherwise end the string: 4 bytes up to
  // "ELF", 3 more, 3 zeros and "{}" make 12. The literal is split after the first byte since "E"
  // would be read as another hexadecimal digit of the escape. The trailing "{}" is an object by
  // itself, so the row also shows that leading bytes are not skipped.
  const std::string kBinary(
      "\x7f"
      "ELF\x02\x01\x01\0\0\0{}",
      12);
  // A null member leaves the layer below untouched and gives no warning, but an empty string
  // counts as a value: it displaces "env-name" and then falls back to the host name. Member names
  // match in any letter case, and of two that match the later one wins, so "agent_name" followed
  // by "AGENT_NAME" gives "b".
  struct Case {
    // A std::string rather than a C string, because the binary row contains zero bytes.
    std::string json;
    const char* field;
    // A file value is held to the same range as one from the environment, and one that fails does
    // not bring the environment's value back: an interval of 5 gives 10, not 30. File strings are
    // stored without trimming or lower-casing, so "Systemd" keeps its capital, and a byte that is
    // not valid UTF-8 becomes the replacement character.
    const char* want;
    bool unused = false;       // the file is reported as not used
    std::string warning = "";  // what else is told about it
  } cases[] = {
      {R"({"interval_sec": 45})", "IntervalSec", "45"},
      {R"({"interval_sec": 5})", "IntervalSec", "10", false,
       "heartbeat interval 5 (member \"interval_sec\" of KORVA_AGENT_CONFIG_FILE) is below 10 — using 10"},
      {R"({"INTERVAL_Sec": 45})", "IntervalSec", "45"},
      {R"({"interval_sec": "45", "agent_name": "f"})", "IntervalSec", "30", false, kWrongInterval},
      {R"({"interval_sec": "45", "agent_name": "f"})", "AgentName", "f", false, kWrongInterval},
      {R"({"interval_sec": 45.0})", "IntervalSec", "30", false, kWrongInterval},
      {R"({"interval_sec": 1e3})", "IntervalSec", "30", false, kWrongInterval},
      {R"({"interval_sec": 9223372036854775808})", "IntervalSec", "30", false, kWrongInterval},
      {R"({"interval_sec": null})", "IntervalSec", "30"},
      {R"({"tray_enabled": 1})", "TrayEnabled", "true", false,
       "member \"tray_enabled\" of KORVA_AGENT_CONFIG_FILE has the wrong type — ignored"},
      {R"({"tray_enabled": false})", "TrayEnabled", "false"},
      {R"({"heartbeat_spread": false})", "HeartbeatSpread", "false"},
      {R"({"Heartbeat_Spread": null})", "HeartbeatSpread", "true"},
      {R"({"heartbeat_spread": "off"})", "HeartbeatSpread", "true", false,
       "member \"heartbeat_spread\" of KORVA_AGENT_CONFIG_FILE has the wrong type — ignored"},
      {R"({"agent_name": "a", "AGENT_NAME": "b"})", "AgentName", "b"},
      {R"({"agent_name": "  f  "})", "AgentName", "  f  "},
      {R"({"agent_name": "Korva-Win-01"})", "AgentName", "test-host", false,
       "agent name \"Korva-Win-01\" (member \"agent_name\" of KORVA_AGENT_CONFIG_FILE) is the placeholder — using "
       "\"test-host\""},
      {R"({"agent_name": ""})", "AgentName", "test-host"},
      {R"({"restart_mode": "Systemd"})", "RestartMode", "Systemd"},
      {R"({"restart_mode": ""})", "RestartMode", "exec"},
      {R"({"version": "9.9.9"})", "Version", "0.0.0-dev", false,
       "member \"version\" of KORVA_AGENT_CONFIG_FILE is ignored — the version comes from the build or "
       "KORVA_AGENT_VERSION"},
      {R"({"claim_token": " lc_x ", "unknown": [1, {"a": 2}]})", "ClaimToken", " lc_x ", false,
       "member \"unknown\" of KORVA_AGENT_CONFIG_FILE is not a setting — ignored"},
      {R"({"allow_http_targets": true, "hub_url": "http://h.example"})", "HubURL", "http://h.example/api/report"},
      {R"({"failover_after_failures": -2})", "FailoverAfterFailures", "3", false,
       "failover after failures -2 (member \"failover_after_failures\" of KORVA_AGENT_CONFIG_FILE) is below 1 — using "
       "3"},
      {R"({"update_health_seconds": 5})", "UpdateHealthWindowSec", "5"},
      {R"({"update_probation_seconds": 0})", "UpdateProbationSec", "0"},
      {R"({"update_probation_seconds": -60})", "UpdateProbationSec", "600", false,
       "update probation -60 (member \"update_probation_seconds\" of KORVA_AGENT_CONFIG_FILE) is below 0 — using 600"},
      {R"({"allow_update_downgrade": true})", "AllowUpdateDowngrade", "true"},
      {R"({"update_max_bytes": 4096})", "UpdateMaxBytes", "4096"},
      {R"({"update_max_bytes": 0})", "UpdateMaxBytes", "268435456", false,
       "update size limit 0 (member \"update_max_bytes\" of KORVA_AGENT_CONFIG_FILE) is below 1 — using 268435456"},
      {R"({"update_max_bytes": "4096"})", "UpdateMaxBytes", "268435456", false,
       "member \"update_max_bytes\" of KORVA_AGENT_CONFIG_FILE has the wrong type — ignored"},
      {"{\"agent_name\": \"caf\xff\"}", "AgentName", "caf\uFFFD"},
      // Documents that change nothing, and say so.
      {R"([{"interval_sec": 45}])", "IntervalSec", "30", true},
      {R"({"interval_sec": 45)", "IntervalSec", "30", true},
      {R"({"interval_sec": 45} {"interval_sec": 50})", "IntervalSec", "30", true},
      {"", "IntervalSec", "30", true},
      {kBinary, "IntervalSec", "30", true},
  };
  // One directory serves all rows. Each row overwrites the same agent.json before loading it, so
  // the rows have to run one after another.
  ScopedTempDir dir;
  for (const Case& c : cases) {
    FakeOs fake;
    for (const auto& [k, v] : env) fake.env.set(k, v);
    fake.env.set("KORVA_AGENT_CONFIG_FILE", dir.write("agent.json", c.json));
    Loaded got = load(fake);
    EXPECT_EQ(got.field(c.field), c.want) << c.json;
    EXPECT_EQ(got.out, "") << c.json;
    // The whole stream is compared: a row marked unused expects the one line about the document, a
    // row with a warning expects just that line, and the others expect silence.
    EXPECT_EQ(got.err, c.unused ? "WARN: KORVA_AGENT_CONFIG_FILE \"" + dir.file("agent.json") +
                                      "\" not used: not a JSON object\n"
                       : c.warning.empty() ? ""
                                           : "WARN: " + c.warning + "\n")
        << c.json;
  }
}

// Nearly every member gets a value unlike its default, so a member that is not read, or lands in
// another field, shows up in the whole-record comparison. The version is the deliberate exception:
// the file's "v" is ignored and "0.0.0-dev" stays.
TEST(LoadConfig, EveryFileMemberReachesItsField) {
  ScopedTempDir dir;
  FakeOs fake;
  // A new setting that the file may hold needs a member here as well as an entry in the expected
  // map. The values have to be acceptable to the loader, for instance an interval of at least 10,
  // or the comparison would see the replacement instead.
  fake.env.set("KORVA_AGENT_CONFIG_FILE", dir.write("agent.json", R"({
    "hub_url": "hub.example", "backup_hub_url": "backup.example", "secret_token": "s", "claim_token": "c",
    "agent_name": "n", "agent_key": "k", "interval_sec": 11, "heartbeat_spread": true, "version": "v", "update_public_key": "u",
    "allow_ip_targets": true, "allow_http_targets": true, "allow_http_update_downloads": true,
    "allow_unsigned_updates": true, "allow_update_downgrade": true,
    "ca_cert_file": "/ca.pem", "proxy_url": "http://10.0.0.8:3128", "no_proxy": "*", "failover_after_failures": 5, "restart_mode": "winsw", "service_name": "svc",
    "service_wrapper_path": "/w.exe", "tray_enabled": false, "tray_allow_update_now": false,
    "update_health_seconds": 7, "update_probation_seconds": 45, "update_max_bytes": 1000,
    "restart_request_file": "/run/r"})"));
  Loaded got = load(fake);
  ASSERT_TRUE(got.cfg) << got.cfg.error().message();
  std::map<std::string, std::string> want = {
      {"HubURL", "https://hub.example/api/report"},
      {"BackupHubURL", "https://backup.example/api/report"},
      {"SecretToken", "s"},
      {"ClaimToken", "c"},
      {"AgentName", "n"},
      {"AgentKey", "k"},
      {"IntervalSec", "11"},
      {"HeartbeatSpread", "true"},
      {"Version", "0.0.0-dev"},
      {"UpdatePublicKey", "u"},
      {"AllowIPTargets", "true"},
      {"AllowHTTPTargets", "true"},
      {"AllowHTTPUpdateDownloads", "true"},
      {"AllowUnsignedUpdates", "true"},
      {"AllowUpdateDowngrade", "true"},
      {"CACertFile", "/ca.pem"},
      {"ProxyURL", "http://10.0.0.8:3128"},
      {"NoProxy", "*"},
      {"FailoverAfterFailures", "5"},
      {"RestartMode", "winsw"},
      {"ServiceName", "svc"},
      {"ServiceWrapperPath", "/w.exe"},
      {"RestartRequestFile", "/run/r"},
      {"UpdateHealthWindowSec", "7"},
      {"UpdateProbationSec", "45"},
      {"UpdateMaxBytes", "1000"},
      {"TrayEnabled", "false"},
      {"TrayAllowUpdateNow", "false"},
  };
  EXPECT_EQ(fields(*got.cfg), want);
}

// Covers which path is opened and which kinds of file are read. An interval of 45 means the file
// was applied, and 10 means it was left out and loading went on without it.
TEST(LoadConfig, FileLocationAndOddFiles) {
  ScopedTempDir dir;
  const std::string good = R"({"interval_sec": 45})";
  dir.write("agent.json", good);
  // Written for its side effect: it creates the directory "sub" that one of the paths below passes
  // through.
  dir.write("sub/placeholder", "");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. Without
  // the regular file check the row would hang rather than fail.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Spaces after a JSON document are allowed, so padding changes the size and not the content. The
  // object is 20 bytes, and 1048556 spaces bring it to exactly 1048576, the largest size still
  // read.
  std::string atCap = good + std::string(kMaxConfigFileBytes - good.size(), ' ');
  dir.write("at-cap.json", atCap);
  // One byte above the limit, with the same content, so that size alone decides the outcome.
  dir.write("over-cap.json", atCap + " ");
  // Half opening and half closing brackets, 524288 of each, fill the file exactly to the limit, so
  // it passes the size check and reaches the parser. A parser that recursed without a depth limit
  // could exhaust the stack on it. The loader has to come back with an ordinary message instead.
  dir.write("deep.json", std::string(kMaxConfigFileBytes / 2, '[') + std::string(kMaxConfigFileBytes / 2, ']'));

  const std::string warnTail = " is not an absolute path — ignoring\n";
  // Builds the message with the path exactly as the variable gave it, which is why the row with
  // "/./" expects that piece to survive in the text.
  auto notUsed = [](const std::string& path, const std::string& reason) {
    return "WARN: KORVA_AGENT_CONFIG_FILE \"" + path + "\" not used: " + reason + "\n";
  };
  struct Case {
    // Paths are cleaned as text before they are opened: "missing/.." is accepted although no such
    // directory exists, which the system itself would refuse, and ".." at the root stays at the
    // root. A path counts as absolute by its very first character, so a leading blank or "./" in
    // front of an absolute path makes it relative.
    std::string path;
    bool applied;
    std::string warning;
  } cases[] = {
      {dir.file("agent.json"), true, ""},
      {dir.path() + "//sub/..//./missing/../agent.json", true, ""},
      {"/../.." + dir.path() + "/agent.json", true, ""},
      {dir.file("at-cap.json"), true, ""},
      {"agent.json", false, "WARN: KORVA_AGENT_CONFIG_FILE \"agent.json\"" + warnTail},
      {"./" + dir.file("agent.json"), false,
       "WARN: KORVA_AGENT_CONFIG_FILE \"./" + dir.file("agent.json") + "\"" + warnTail},
      {" " + dir.file("agent.json"), false,
       "WARN: KORVA_AGENT_CONFIG_FILE \" " + dir.file("agent.json") + "\"" + warnTail},
      {dir.file("missing.json"), false, notUsed(dir.file("missing.json"), "no such file or directory")},
      {dir.path() + "/./missing.json", false,
       notUsed(dir.path() + "/./missing.json", "no such file or directory")},  // named as given
      {dir.path(), false, notUsed(dir.path(), "is a directory")},
      {dir.file("fifo"), false, notUsed(dir.file("fifo"), "not a regular file")},  // must not wait for a writer
      {"/dev/zero", false, notUsed("/dev/zero", "not a regular file")},            // must not read forever
      {dir.file("over-cap.json"), false,
       notUsed(dir.file("over-cap.json"), "larger than " + std::to_string(kMaxConfigFileBytes) + " bytes")},
      {dir.file("deep.json"), false, notUsed(dir.file("deep.json"), "not a JSON object")},
  };
  for (const Case& c : cases) {
    FakeOs fake;
    // Keeps the unset hub warning out of standard error, so a row that applies its file can expect
    // an empty stream.
    fake.env.set("KORVA_HUB_URL", "hub.example");
    fake.env.set("KORVA_AGENT_CONFIG_FILE", c.path);
    Loaded got = load(fake);
    EXPECT_EQ(got.field("IntervalSec"), c.applied ? "45" : "10") << c.path;
    EXPECT_EQ(got.err, c.warning) << c.path;
    EXPECT_EQ(got.out, "") << c.path;
  }
}

// Every value set but not taken as given is told on standard error, with
// the value used instead; values taken as given are not.
TEST(LoadConfig, EveryValueNotTakenIsWarned) {
  // A refused number has two possible replacements. Text that is not a number gives the default,
  // while a number below the range gives the value named for that case; for KORVA_METRICS_SECONDS
  // these differ, with "1m" giving 60 and "10" giving 30.
  struct Case {
    // A map because some warnings depend on two variables together: a no-proxy list is examined
    // entry by entry when a proxy is set, and draws a different warning when none is.
    std::map<std::string, std::string> env;
    // The warning for a placeholder agent key does not repeat the key, unlike the one for the
    // agent name. Blank names and accepted spellings such as " Off " or "+30" count as taken, so
    // they expect nothing.
    std::string warning;  // "" when nothing is to be said
  } cases[] = {
      {{{"KORVA_HEARTBEAT_SECONDS", "5"}}, "heartbeat interval 5 (KORVA_HEARTBEAT_SECONDS) is below 10 — using 10"},
      {{{"KORVA_HEARTBEAT_SECONDS", "abc"}}, "KORVA_HEARTBEAT_SECONDS \"abc\" is not a whole number — using 10"},
      {{{"KORVA_HEARTBEAT_SECONDS", " 30"}}, "KORVA_HEARTBEAT_SECONDS \" 30\" is not a whole number — using 10"},
      {{{"KORVA_HEARTBEAT_SECONDS", "+30"}}, ""},
      {{{"KORVA_FAILOVER_AFTER_FAILURES", "0"}},
       "failover after failures 0 (KORVA_FAILOVER_AFTER_FAILURES) is below 1 — using 3"},
      {{{"KORVA_METRICS_SECONDS", "10"}}, "KORVA_METRICS_SECONDS 10 is below 30 — using 30"},
      {{{"KORVA_METRICS_SECONDS", "1m"}}, "KORVA_METRICS_SECONDS \"1m\" is not a whole number — using 60"},
      {{{"KORVA_ALLOW_IP_TARGETS", "maybe"}},
       "KORVA_ALLOW_IP_TARGETS \"maybe\" is not a flag (1, true, yes, on or 0, false, no, off) — using false"},
      {{{"KORVA_ALLOW_IP_TARGETS", " Off "}}, ""},
      {{{"KORVA_AGENT_RESTART_MODE", "sytemd"}},
       "restart mode \"sytemd\" (KORVA_AGENT_RESTART_MODE) is not one of exec, systemd, nssm, winsw — an update "
       "could not restart the agent"},
      {{{"KORVA_AGENT_RESTART_MODE", " SystemD "}}, ""},
      {{{"KORVA_AGENT_NAME", "korva-win-01"}},
       "agent name \"korva-win-01\" (KORVA_AGENT_NAME) is the placeholder — using \"test-host\""},
      {{{"KORVA_AGENT_KEY", "KORVA-AGENT-KEY-01"}},
       "agent key (KORVA_AGENT_KEY) is the placeholder — using the host's own key"},
      {{{"KORVA_AGENT_NAME", "   "}}, ""},
      {{{"KORVA_AGENT_PROXY_URL", "http://p.corp:3128"}, {"KORVA_AGENT_NO_PROXY", "h.corp, 10.0.0.0/8"}},
       "no-proxy entry \"10.0.0.0/8\" (KORVA_AGENT_NO_PROXY) is not a host name, .domain suffix, IP address or * — "
       "ignored"},
      {{{"KORVA_AGENT_NO_PROXY", ".corp"}},
       "KORVA_AGENT_NO_PROXY is set but KORVA_AGENT_PROXY_URL is not — every request goes directly anyway"},
  };
  for (const Case& c : cases) {
    FakeOs fake;
    fake.env.set("KORVA_HUB_URL", "hub.example");
    // Applied after the hub URL, so a row could replace that too.
    for (const auto& [k, v] : c.env) fake.env.set(k, v);
    std::ostringstream out, err;
    ConfigReport report;
    ASSERT_TRUE(loadConfig(fake.os, {}, out, err, &report)) << c.env.begin()->first;
    EXPECT_EQ(err.str(), c.warning.empty() ? "" : "WARN: " + c.warning + "\n") << c.env.begin()->second;
    // The report carries the same text as standard error but without the "WARN: " prefix and the
    // line end. Comparing the whole vector also shows that nothing was recorded twice.
    EXPECT_EQ(report.Warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    EXPECT_EQ(out.str(), "");
  }
}

// Where each value came from: the last layer that set it, as for the value.
TEST(LoadConfig, ReportTellsWhereEachValueCameFrom) {
  // Sets up one setting for each possible source, plus cases where a layer is present but does not
  // count: a placeholder key in the environment and a file member of the wrong type.
  ScopedTempDir dir;
  FakeOs fake;
  fake.env.set("KORVA_HUB_URL", "hub.example");
  fake.env.set("KORVA_HEARTBEAT_SECONDS", "20");
  fake.env.set("KORVA_AGENT_NAME", "env-name");
  fake.env.set("KORVA_AGENT_KEY", "KORVA-AGENT-KEY-01");  // a placeholder: the default stands
  fake.env.set("KORVA_ALLOW_IP_TARGETS", "no");
  // "INTERVAL_SEC" beats the environment's 20 despite its letter case, so its source becomes the
  // file. The number 7 is no valid token, so the token's source remains the build.
  fake.env.set("KORVA_AGENT_CONFIG_FILE", dir.write("agent.json", R"({"INTERVAL_SEC": 40, "secret_token": 7})"));
  std::ostringstream out, err;
  ConfigReport report;
  ASSERT_TRUE(loadConfig(fake.os, BuildSettings{"", "", "built-token", ""}, out, err, &report));
  // The comparator has to be spelt out to match the type of Sources; maps with different
  // comparators cannot be compared.
  std::map<std::string, std::string, std::less<>> want;
  // Starting from every known setting makes the comparison strict: the report must hold an entry
  // even for settings nobody touched, and none that the list does not know.
  for (const settingName& s : configSettings()) want[std::string(s.Env)] = "default";
  want["KORVA_HUB_URL"] = "environment";
  want["KORVA_HEARTBEAT_SECONDS"] = "file";
  want["KORVA_AGENT_NAME"] = "environment";
  // The variable says "no", which equals the default, yet the source is the environment: it tells
  // who set the value, not whether the value changed.
  want["KORVA_ALLOW_IP_TARGETS"] = "environment";
  want["KORVA_AGENT_TOKEN"] = "build";  // the file's member has the wrong type
  want["KORVA_AGENT_CONFIG_FILE"] = "environment";
  EXPECT_EQ(report.Sources, want);
}

// The settings the loader knows are the rows of the README's settings table,
// in its order: a setting added to one and not the other fails here.
TEST(ConfigSettings, MatchTheReadmeTable) {
  std::istringstream readme(testing::readWholeFile(TESSEL_README));
  // Both lists hold "variable member" strings, so one comparison checks names, pairing and order
  // together.
  std::vector<std::string> documented, known;
  // Turns true at the table's header. Lines before it are skipped, and afterwards the first line
  // that is neither the separator nor a row with a quoted name ends the reading, so later tables
  // are left out.
  bool inTable = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("| Environment variable | File member |")) {
      inTable = true;
      continue;
    }
    if (!inTable || line.starts_with("|---")) continue;
    if (!line.starts_with("| `")) break;
    // "| `NAME` (rule) | `member` or — | default | meaning |"
    const size_t nameEnd = line.find('`', 3);
    // The search starts at the closing quote of the name, which steps over a rule in brackets
    // behind it. For "| `KORVA_AGENT_NAME` | `agent_name` |" the name ends at 19, this separator
    // is at 20 and the next at 35.
    const size_t cell = line.find(" | ", nameEnd);
    const size_t cellEnd = line.find(" | ", cell + 3);
    // The separator is 3 characters long, so the cell runs from 23 for 35 - 20 - 3 = 12
    // characters, the member with its quotes.
    std::string member = line.substr(cell + 3, cellEnd - cell - 3);
    // A cell that does not start with a quote, such as a dash, stands for a setting the file
    // cannot hold and becomes empty, as Member is in the loader's list. Otherwise the text up to
    // the second quote is kept.
    member = member.starts_with("`") ? member.substr(1, member.find('`', 1) - 1) : "";
    documented.push_back(line.substr(3, nameEnd - 3) + " " + member);
  }
  for (const settingName& s : configSettings()) known.push_back(std::string(s.Env) + " " + std::string(s.Member));
  EXPECT_EQ(documented, known);
}

// The message names KORVA_HUB_URL whether the address came from the environment, the file or the
// build. A variable or member that is set but blank is still a choice: it fails as an empty URL
// and does not fall back to the build's hub.
TEST(LoadConfig, UnusableHubURLFailsTheLoadWhateverItsSource) {
  ScopedTempDir dir;
  // The two permissions are independent: allowing http targets does not admit the address
  // 192.168.1.4. Proxy errors describe the problem without quoting the URL, so the user name and
  // password in those rows must not appear in the expected text.
  struct Case {
    std::map<std::string, std::string> env;
    std::string file;  // written and named when not empty
    std::string buildHub;
    std::string want;
  } cases[] = {
      {{{"KORVA_HUB_URL", "   "}}, "", "build.example", "invalid KORVA_HUB_URL: empty URL"},
      {{}, R"({"hub_url": ""})", "", "invalid KORVA_HUB_URL: empty URL"},
      {{}, "", "ftp://build.example", "invalid KORVA_HUB_URL: unsupported scheme \"ftp\""},
      {{{"KORVA_HUB_URL", "http://h.example"}},
       "",
       "",
       "invalid KORVA_HUB_URL: http URL not allowed (use https or set KORVA_ALLOW_HTTP_TARGETS=true)"},
      {{{"KORVA_HUB_URL", "https://192.168.1.4"}, {"KORVA_ALLOW_HTTP_TARGETS", "true"}},
       "",
       "",
       "invalid KORVA_HUB_URL: IP host \"192.168.1.4\" is not allowed (use DNS domain or set "
       "KORVA_ALLOW_IP_TARGETS=true)"},
      {{{"KORVA_HUB_URL", "https://h.example/%"}}, "", "", "invalid KORVA_HUB_URL: invalid URL escape \"%\""},
      {{{"KORVA_HUB_URL", "localhost:99999"}}, "", "", "invalid KORVA_HUB_URL: invalid port \"99999\""},
      {{}, R"({"hub_url": "h.example:84x3"})", "", "invalid KORVA_HUB_URL: invalid port \":84x3\" after host"},
      // A proxy that cannot be used stops the start as well, without showing its credentials.
      {{{"KORVA_AGENT_PROXY_URL", "socks5://u:pw@p.corp:1080"}},
       "",
       "",
       "invalid KORVA_AGENT_PROXY_URL: unsupported proxy scheme \"socks5\" (use http://[user:password@]host:port)"},
      {{},
       R"({"proxy_url": "http://u:pw@p.corp:3128/x"})",
       "",
       "invalid KORVA_AGENT_PROXY_URL: a proxy URL has no path (use http://[user:password@]host:port)"},
  };
  for (const Case& c : cases) {
    FakeOs fake;
    for (const auto& [k, v] : c.env) fake.env.set(k, v);
    // Rows without file text leave the variable unset, so an agent.json left in the shared
    // directory by an earlier row is not read.
    if (!c.file.empty()) fake.env.set("KORVA_AGENT_CONFIG_FILE", dir.write("agent.json", c.file));
    BuildSettings build;
    build.HubEndpoint = c.buildHub;
    Loaded got = load(fake, build);
    // Stops before error() is called on a load that unexpectedly succeeded, and names the message
    // that was expected.
    ASSERT_FALSE(got.cfg) << c.want;
    EXPECT_EQ(got.cfg.error().message(), c.want);
  }
}

// The backup goes through the same checks as the primary hub, with a milder result: the load
// succeeds, the field is empty and the reason goes to standard output. A blank variable is treated
// as no backup at all and says nothing.
TEST(LoadConfig, UnusableBackupURLIsDroppedWithAWarning) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string backup;
    std::string out;
  } cases[] = {
      {{{"KORVA_BACKUP_HUB_URL", "ftp://b.example"}}, "", "⚠ backup URL ignored: unsupported scheme \"ftp\"\n"},
      {{{"KORVA_BACKUP_HUB_URL", "https://10.0.0.9"}},
       "",
       "⚠ backup URL ignored: IP host \"10.0.0.9\" is not allowed (use DNS domain or set "
       "KORVA_ALLOW_IP_TARGETS=true)\n"},
      {{{"KORVA_BACKUP_HUB_URL", "https://10.0.0.9"}, {"KORVA_ALLOW_IP_TARGETS", "yes"}},
       "https://10.0.0.9/api/report",
       ""},
      {{{"KORVA_BACKUP_HUB_URL", "b.example:99999"}}, "", "⚠ backup URL ignored: invalid port \"99999\"\n"},
      {{{"KORVA_BACKUP_HUB_URL", "b.example:44x"}}, "", "⚠ backup URL ignored: invalid port \":44x\" after host\n"},
      {{{"KORVA_BACKUP_HUB_URL", " \t "}}, "", ""},
      {{{"KORVA_BACKUP_HUB_URL", " b.example/x "}}, "https://b.example/x", ""},
  };
  for (const Case& c : cases) {
    FakeOs fake;
    // The primary has to be usable, or the load would be at risk of failing or warning for a
    // reason unrelated to the backup.
    fake.env.set("KORVA_HUB_URL", "hub.example");
    for (const auto& [k, v] : c.env) fake.env.set(k, v);
    Loaded got = load(fake);
    ASSERT_TRUE(got.cfg) << got.cfg.error().message();
    EXPECT_EQ(got.cfg->BackupHubURL, c.backup) << c.env.begin()->second;
    EXPECT_EQ(got.out, c.out) << c.env.begin()->second;
    // Backup messages belong on the other stream, so standard error has to stay empty for every
    // row.
    EXPECT_EQ(got.err, "");
  }
}

// A list of update keys is read when the configuration loads, from whichever
// source gave it, and a bad key in it fails the load naming the key; one key
// that cannot be read is left for the update's check, as it always was.
TEST(LoadConfig, UpdateKeyListIsReadAtLoad) {
  ScopedTempDir dir;
  // Two signers are needed because a list that repeats a key is refused, as the row with the same
  // key twice shows.
  testing::UpdateSigner a, b;
  const std::string aKey = testing::base64Text(a.publicKey()), bKey = testing::base64Text(b.publicKey());
  std::string nine;
  // Makes nine keys from nine signers, one more than the limit of 8. The space after the last one
  // does not count as a tenth entry.
  for (int i = 0; i < 9; ++i) nine += testing::base64Text(testing::UpdateSigner().publicKey()) + " ";
  // Keys may be separated by commas, blanks or line breaks. The outer blanks are removed, but the
  // text between the keys is stored as given, so ", " between two keys is still there in the
  // expected value.
  struct Case {
    std::string env;
    std::string file;  // written and named when not empty
    std::string built;
    // Key numbers in the messages count from 1, and the first bad key is the one named. Dropping
    // one character of the second key is enough to make it unreadable, which gives "key 2 of 2".
    std::string want;  // UpdatePublicKey, or "error: " and the load error
  } cases[] = {
      {" " + aKey + ", " + bKey + " ", "", "", aKey + ", " + bKey},
      {"", "", aKey + "\n" + bKey + "\n", aKey + "\n" + bKey},
      {"", R"({"update_public_key": ")" + aKey + "," + bKey + R"("})", "", aKey + "," + bKey},
      {"not-a-key", "", "", "not-a-key"},
      {aKey + ",not-a-key", "", "",
       "error: invalid KORVA_AGENT_UPDATE_PUBLIC_KEY: key 2 of 2: public key must be base64 or hex encoded"},
      {aKey + " " + aKey, "", "", "error: invalid KORVA_AGENT_UPDATE_PUBLIC_KEY: key 2 of 2 is key 1 again"},
      {nine, "", "", "error: invalid KORVA_AGENT_UPDATE_PUBLIC_KEY: 9 update public keys, at most 8"},
      {"", R"({"update_public_key": "x, )" + aKey + R"("})", "",
       "error: invalid KORVA_AGENT_UPDATE_PUBLIC_KEY: key 1 of 2: public key must be base64 or hex encoded"},
      {"", "", bKey + "," + bKey.substr(1),
       "error: invalid KORVA_AGENT_UPDATE_PUBLIC_KEY: key 2 of 2: public key must be base64 or hex encoded"},
      // The file's one good key replaces the environment's bad list.
      {aKey + ",zz", R"({"update_public_key": ")" + bKey + R"("})", "", bKey},
  };
  for (const Case& c : cases) {
    FakeOs fake;
    // An empty column means the variable is left unset, so the file or the build can supply the
    // list.
    if (!c.env.empty()) fake.env.set("KORVA_AGENT_UPDATE_PUBLIC_KEY", c.env);
    if (!c.file.empty()) fake.env.set("KORVA_AGENT_CONFIG_FILE", dir.write("agent.json", c.file));
    BuildSettings build;
    build.UpdatePublicKey = c.built;
    EXPECT_EQ(load(fake, build).field("UpdatePublicKey"), c.want) << c.env << "|" << c.file << "|" << c.built;
  }
}

// The two resolvers rank their sources in opposite ways: a version from the build wins over the
// environment, an update key from the environment wins over the build. In both, a value that is
// blank after trimming counts as absent and the next source is asked.
TEST(Resolvers, VersionAndUpdateKey) {
  struct Case {
    const char* built;
    const char* env;
    const char* version;
    const char* source;
  } cases[] = {
      {"", "", "0.0.0-dev", "default"},
      {"", " 2.1.0 ", "2.1.0", "env KORVA_AGENT_VERSION"},
      {" 1.2.3 ", "2.1.0", "1.2.3", "build ldflags"},
      {"  ", "\t", "0.0.0-dev", "default"},
  };
  for (const Case& c : cases) {
    testing::FakeEnv env{{"KORVA_AGENT_VERSION", c.env}};
    // The texts are wrapped in std::string so that the pair has the type the resolver returns and
    // is compared by content.
    EXPECT_EQ(resolveVersionWithSource(env, c.built), std::make_pair(std::string(c.version), std::string(c.source)))
        << "built=\"" << c.built << "\" env=\"" << c.env << "\"";
  }

  testing::FakeEnv none;
  EXPECT_EQ(resolveUpdatePublicKey(none, " built= "), "built=");
  // Blank but set: the build's key is still used, unlike a blank hub URL, which fails the load.
  testing::FakeEnv blank{{"KORVA_AGENT_UPDATE_PUBLIC_KEY", "  "}};
  EXPECT_EQ(resolveUpdatePublicKey(blank, "built="), "built=");
  testing::FakeEnv set{{"KORVA_AGENT_UPDATE_PUBLIC_KEY", " env= "}};
  EXPECT_EQ(resolveUpdatePublicKey(set, "built="), "env=");
}

// The name is only trimmed, while the key is also normalised. With no identifier, " db_02.local\n"
// gives the name "db_02.local" and the key "HOST-DB-02LOCAL": the underscore becomes a dash and
// the dot is dropped.
TEST(Resolvers, DefaultAgentNameAndKey) {
  struct Case {
    const char* hostname;
    // An error stands for a host that cannot supply an identifier. One that reads but normalises
    // to nothing, such as an accented letter with "_-", is treated the same way and the key is
    // built from the name.
    Result<std::string> identifier;
    const char* name;
    // The last resort, "HOST-UNKNOWN", needs both to fail: a name made of accented letters is a
    // usable name, but none of it survives normalisation.
    const char* key;
  } cases[] = {
      {"web01", std::string("4c4c4544-a04b-351f-805e-b2c04f4d3732"), "web01", kHostKey},
      {" db_02.local\n", newError("no host facts"), "db_02.local", "HOST-DB-02LOCAL"},
      {"db_02.local", std::string(" \u00e9_- "), "db_02.local", "HOST-DB-02LOCAL"},
      {"  ", newError("no host facts"), "KORVA-NODE", "HOST-KORVA-NODE"},
      {"\u00e9\u00e8", newError("no host facts"), "\u00e9\u00e8", "HOST-UNKNOWN"},
  };
  for (const Case& c : cases) {
    testing::FakeHost host;
    host.name = c.hostname;
    host.identifier = c.identifier;
    EXPECT_EQ(resolveDefaultAgentName(host), c.name) << c.hostname;
    EXPECT_EQ(resolveDefaultAgentKey(host), c.key) << c.hostname;
  }
}

// Traces the order of the rules: "  --a__b--  " loses its blanks, turns into "--A--B--" and then
// loses the outer dashes, giving "A--B". Dashes inside are not merged. Text of dashes and
// underscores alone ends up empty, which callers have to expect.
TEST(Resolvers, NormalizeMachineID) {
  // Letters outside ASCII and stray bytes are dropped, not converted, so the sharp s in the fourth
  // row leaves no trace.
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"4c4c4544-a04b-351f-805e-b2c04f4d3732", "4C4C4544-A04B-351F-805E-B2C04F4D3732"},
      {"web_01.example", "WEB-01EXAMPLE"},
      {"  --a__b--  ", "A--B"},
      {"x\u00dfy\xff"
       "z",
       "XYZ"},
      {"-_-", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeMachineID(c.raw), c.want) << c.raw;
}

// The variable wins over the service name and keeps its letter case, so " Scheduler " gives
// "Scheduler". Blank text counts as unset for both inputs, which is how a service name of blanks
// still gives "user".
TEST(Resolvers, InvokedBy) {
  struct Case {
    const char* env;
    const char* serviceName;
    const char* want;
  } cases[] = {
      {"", "", "user"},
      {"", " \t", "user"},
      {"", "skarvo", "service"},
      {" Scheduler ", "skarvo", "Scheduler"},
      {"  ", "skarvo", "service"},
  };
  for (const Case& c : cases) {
    testing::FakeEnv env{{"KORVA_INVOKED_BY", c.env}};
    // A default record is enough, since the service name is the one setting these rows vary.
    Config cfg;
    cfg.ServiceName = c.serviceName;
    EXPECT_EQ(resolveInvokedBy(env, cfg), c.want) << "env=\"" << c.env << "\" service=\"" << c.serviceName << "\"";
  }
}

// The real host's identifier sources, in their order, from fixture trees.
TEST(PosixHostIdentifier, TakesTheFirstSourceThatReads) {
  // The paths have no leading slash because they are placed below a temporary root, both when the
  // files are written and when the host looks them up.
  constexpr const char* kDMI = "sys/class/dmi/id/product_uuid";
  constexpr const char* kMachine = "etc/machine-id";
  constexpr const char* kBoot = "proc/sys/kernel/random/boot_id";
  // A source is passed over when it is missing, blank or of the wrong form: a machine id of 16
  // digits is skipped in favour of the boot id. One of 32 digits is accepted and gets dashes in
  // the groups 8-4-4-4-12. The hardware identifier comes first and is lower-cased. The boot id is
  // the last choice, and it changes with every start of the machine.
  struct Case {
    std::map<std::string, std::string> files;
    std::string want;  // "error" when none reads
  } cases[] = {
      {{{kDMI, "4C4C4544-A04B-351F-805E-B2C04F4D3732\n"},
        {kMachine, "0123456789abcdef0123456789abcdef\n"},
        {kBoot, "b0b0b0b0-0000-0000-0000-000000000000\n"}},
       "4c4c4544-a04b-351f-805e-b2c04f4d3732"},
      {{{kDMI, "  \n"}, {kMachine, "0123456789abcdef0123456789abcdef\n"}, {kBoot, "b0"}},
       "01234567-89ab-cdef-0123-456789abcdef"},
      {{{kMachine, "0123456789abcdef\n"}, {kBoot, "b0b0b0b0-0000-0000-0000-000000000000\n"}},
       "b0b0b0b0-0000-0000-0000-000000000000"},
      {{}, "error"},
  };
  for (const Case& c : cases) {
    // A new root for each row, since a file left by an earlier row could answer in place of a
    // source that should be missing.
    ScopedTempDir root;
    for (const auto& [path, content] : c.files) root.write(path, content);
    PosixHost host(root.path());
    Result<std::string> id = host.hostIdentifier();
    // The error's wording is not checked, just that no identifier was returned when none of the
    // files exists.
    EXPECT_EQ(id ? *id : std::string("error"), c.want) << (c.files.empty() ? "no files" : c.files.begin()->second);
  }
}

}  // namespace
}  // namespace tessel
