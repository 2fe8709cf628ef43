/*
 * Checks how the hub's arguments and environment become a DevHubFlags or an error text. Two tests
 * run tables of argument lists through parseDevHubFlags: one expects success and hands the result
 * to the row's own predicate, the other expects failure and looks for a fragment of the message.
 * The environment is passed in as a FakeEnv, so a row states which variables the parser sees. The
 * last test compares the output of devHubVersionLine in full.
 */
#include "devhub/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_os.h"

namespace tessel::devhub {
namespace {

using tessel::testing::FakeEnv;
using ::testing::HasSubstr;

// Several rows turn on the environment: an absolute XDG_STATE_HOME wins over HOME, a relative one
// is passed over in favour of HOME, and with neither set StateDir may stay empty as long as
// nothing has to be kept there. Values at the lower limits (10 and 30 seconds) are accepted here,
// while RefusesWhatCannotWork tries 9 and 29, so the two tables pin each limit from both sides.
TEST(DevHubFlagsTest, ReadsEachFlagAndItsDefaults) {
  // A row gives the input and a predicate over the parsed flags, so it can check just the fields
  // it is about.
  struct Case {
    std::vector<std::string> args;
    FakeEnv env;
    std::function<bool(const DevHubFlags&)> check;
  } cases[] = {
      {{},
       {{"HOME", "/home/dev"}},
       [](const DevHubFlags& f) {
         // With XDG_STATE_HOME unset, the default directory is built from HOME: "/home/dev" plus
         // "/.local/state/skarvo-devhub".
         return f.Port == 8443 && f.StateDir == "/home/dev/.local/state/skarvo-devhub" && !f.PlainHTTP &&
                f.TokenFile.empty() && f.Settings.CheckIntervalSeconds == 10 &&
                f.Settings.MetricsIntervalSeconds == 60 && f.Settings.Message.empty() && f.Settings.HubURL.empty() &&
                f.MaxConnections == 64 && f.StallSeconds == 0 && !f.Help;
       }},
      {{},
       {{"HOME", "/home/dev"}, {"XDG_STATE_HOME", "/var/state"}},
       [](const DevHubFlags& f) { return f.StateDir == "/var/state/skarvo-devhub"; }},
      {{},
       {{"HOME", "/home/dev"}, {"XDG_STATE_HOME", "relative"}},
       [](const DevHubFlags& f) { return f.StateDir == "/home/dev/.local/state/skarvo-devhub"; }},
      {{"--port=9000", "--state-dir", "/srv//hub/", "--http", "--token-file", "/t", "--interval", "10",
        "--metrics-interval=30", "--message", "--hub-url", "--hub-url", "https://h/api/report", "--env-file",
        "/s/a.env"},
       {},
       [](const DevHubFlags& f) {
         // A flag that needs a value takes the next argument whatever it looks like: the first
         // "--hub-url" becomes the text of --message, and only the second is read as a flag, with
         // the URL as its value. StateDir also shows that paths are tidied: "/srv//hub/" loses its
         // doubled and trailing slashes.
         return f.Port == 9000 && f.StateDir == "/srv/hub" && f.PlainHTTP && f.TokenFile == "/t" &&
                f.Settings.CheckIntervalSeconds == 10 && f.Settings.MetricsIntervalSeconds == 30 &&
                f.Settings.Message == "--hub-url" && f.Settings.HubURL == "https://h/api/report" &&
                f.EnvFile == "/s/a.env";
       }},
      {{"--http"}, {}, [](const DevHubFlags& f) { return f.PlainHTTP && f.StateDir.empty(); }},
      {{"--max-connections", "1100", "--stall-seconds=8"},
       {{"HOME", "/h"}},
       [](const DevHubFlags& f) { return f.MaxConnections == 1100 && f.StallSeconds == 8; }},
      {{"--help"}, {{"HOME", "/h"}}, [](const DevHubFlags& f) { return f.Help; }},
      {{"--port", "9000", "-h"}, {{"HOME", "/h"}}, [](const DevHubFlags& f) { return f.Help; }},
      {{"--update-version", "0.0.1-dev", "--update-file=next", "--install-now"},
       {{"HOME", "/h"}},
       [](const DevHubFlags& f) {
         // Without a command word the command stays kServe. The relative path "next" is accepted
         // and kept as given, unlike --state-dir and --env-file, which must be absolute.
         return f.Which == DevHubFlags::Command::kServe && f.UpdateVersion == "0.0.1-dev" && f.UpdateFile == "next" &&
                f.InstallNow && !f.UnsignedUpdate;
       }},
      // Plain HTTP and an unsigned update need no state directory.
      {{"--http", "--update-version", "2", "--update-file", "/u", "--unsigned-update"},
       {},
       [](const DevHubFlags& f) { return f.UnsignedUpdate && !f.InstallNow && f.StateDir.empty(); }},
      {{"keygen"},
       {{"HOME", "/h"}},
       [](const DevHubFlags& f) {
         return f.Which == DevHubFlags::Command::kKeygen && !f.ReplaceKey &&
                f.StateDir == "/h/.local/state/skarvo-devhub";
       }},
      {{"keygen", "--replace", "--state-dir=/s"},
       {},
       [](const DevHubFlags& f) {
         // An explicit --state-dir is enough by itself; this row has neither HOME nor
         // XDG_STATE_HOME.
         return f.Which == DevHubFlags::Command::kKeygen && f.ReplaceKey && f.StateDir == "/s";
       }},
      {{"sign", "--state-dir", "/s", "dist/agent"},
       {},
       [](const DevHubFlags& f) { return f.Which == DevHubFlags::Command::kSign && f.SignFile == "dist/agent"; }},
      {{"keygen", "--next", "--replace", "--state-dir=/s"},
       {},
       [](const DevHubFlags& f) { return f.NextKey && f.ReplaceKey && !f.PromoteKey; }},
      {{"keygen", "--promote", "--state-dir=/s"}, {}, [](const DevHubFlags& f) { return f.PromoteKey && !f.NextKey; }},
      {{"sign", "--signing-key", "next", "--state-dir", "/s", "f"},
       {},
       [](const DevHubFlags& f) { return f.SigningKey == KeySlot::kNext && f.SignFile == "f"; }},
      {{"--update-version", "2", "--update-file", "/u", "--signing-key=current"},
       {{"HOME", "/h"}},
       [](const DevHubFlags& f) { return f.SigningKey == KeySlot::kCurrent; }},
      {{"--update-version", "2", "--update-file", "/u", "--signing-key", "next"},
       {{"HOME", "/h"}},
       [](const DevHubFlags& f) { return f.SigningKey == KeySlot::kNext; }},
      {{"sign", "-h"}, {}, [](const DevHubFlags& f) { return f.Help; }},
      // help and version need nothing else: no home, no state directory.
      {{"help"}, {}, [](const DevHubFlags& f) { return f.Help && !f.Version; }},
      {{"version"}, {}, [](const DevHubFlags& f) { return f.Version && !f.Help; }},
      {{"--version"}, {}, [](const DevHubFlags& f) { return f.Version && !f.Help; }},
      {{"keygen", "--version"}, {}, [](const DevHubFlags& f) { return f.Version; }},
      {{"--update-version", "2", "--version"}, {}, [](const DevHubFlags& f) { return f.Version; }},
  };
  for (const Case& c : cases) {
    Result<DevHubFlags> flags = parseDevHubFlags(c.args, c.env);
    // ASSERT rather than EXPECT, because the predicate below dereferences the result, which holds
    // flags only on success. The error text is evaluated only when the assertion fails, so error()
    // is not called on a good result.
    ASSERT_TRUE(flags) << ::testing::PrintToString(c.args) << ": " << flags.error().message();
    // A false predicate does not say which of its conditions failed; the printed arguments
    // identify the row, and the remaining rows still run.
    EXPECT_TRUE(c.check(*flags)) << ::testing::PrintToString(c.args);
  }
}

// The rows cover malformed or out-of-range values, flags given to the wrong command, and
// combinations that contradict each other. Position matters too: "--port 1 keygen" fails with
// keygen as an unknown flag, since a command word counts only as the first argument, and "sign a
// b" fails on "b" because sign takes a single FILE.
TEST(DevHubFlagsTest, RefusesWhatCannotWork) {
  struct Case {
    std::vector<std::string> args;
    // A fragment of the expected message, not all of it: the row for "8443x" leaves out the range
    // that the row for "0" spells out.
    std::string error;
  } cases[] = {
      {{"--port", "0"}, "--port: \"0\" is not a whole number from 1 to 65535"},
      {{"--port", "8443x"}, "--port: \"8443x\" is not a whole number"},
      {{"--port"}, "--port needs a value"},
      {{"--interval", "9"}, "--interval: \"9\" is not a whole number from 10"},
      {{"--metrics-interval=29"}, "--metrics-interval: \"29\" is not a whole number from 30"},
      {{"--state-dir", "state"}, "--state-dir: \"state\" is not absolute"},
      {{"--max-connections", "0"}, "--max-connections: \"0\" is not a whole number from 1 to 100000"},
      {{"--stall-seconds", "-1"}, "--stall-seconds: \"-1\" is not a whole number from 0 to 3600"},
      {{"keygen", "--stall-seconds", "8"}, "--stall-seconds is not a flag of keygen"},
      {{"--http=yes"}, "--http takes no value"},
      {{"-h=1"}, "-h takes no value"},
      {{"--env-file", "a.env"}, "--env-file: \"a.env\" is not absolute"},
      {{"--token", "abc"}, "unknown flag \"--token\""},
      {{"serve"}, "unknown flag \"serve\""},
      {{"--update-version", "2"}, "--update-version and --update-file go together"},
      {{"--update-file", "/u"}, "--update-version and --update-file go together"},
      {{"--install-now"}, "--install-now needs --update-version and --update-file"},
      {{"--unsigned-update"}, "--unsigned-update needs --update-version and --update-file"},
      {{"--update-version", " 2", "--update-file", "/u"}, "--update-version: \" 2\" is empty or has blanks around it"},
      {{"--update-version=", "--update-file", "/u"}, "--update-version: \"\" is empty"},
      {{"--install-now=yes"}, "--install-now takes no value"},
      {{"--replace"}, "--replace is only for keygen"},
      {{"keygen", "--port", "1"}, "--port is not a flag of keygen"},
      {{"sign", "--update-file", "/u"}, "--update-file is not a flag of sign"},
      {{"sign", "--replace"}, "--replace is only for keygen"},
      {{"sign"}, "sign needs a FILE"},
      {{"sign", "a", "b"}, "unknown flag \"b\""},
      {{"--port", "1", "keygen"}, "unknown flag \"keygen\""},
      {{"--version=1"}, "--version takes no value"},
      {{"help", "--port", "1"}, "help takes nothing after it, not \"--port\""},
      {{"version", "keygen"}, "version takes nothing after it, not \"keygen\""},
      {{"keygen", "help"}, "unknown flag \"help\""},
      {{"keygen", "--promote", "--next"}, "--promote goes alone, without --next or --replace"},
      {{"--next"}, "--next is only for keygen"},
      {{"keygen", "--signing-key", "next"}, "--signing-key is not a flag of keygen"},
      {{"sign", "f", "--signing-key", "old"}, "--signing-key: \"old\" is neither current nor next"},
      {{"--signing-key", "next"}, "--signing-key needs a signed update"},
      {{"--update-version", "2", "--update-file", "/u", "--unsigned-update", "--signing-key", "next"},
       "--signing-key needs a signed update"},
  };
  // HOME is set so that a default state directory exists for every row; otherwise a row could fail
  // for want of one instead of for the fault it is meant to show.
  FakeEnv env{{"HOME", "/home/dev"}};
  for (const Case& c : cases) {
    Result<DevHubFlags> flags = parseDevHubFlags(c.args, env);
    ASSERT_FALSE(flags) << ::testing::PrintToString(c.args);
    EXPECT_THAT(flags.error().message(), HasSubstr(c.error)) << ::testing::PrintToString(c.args);
  }
  // Certificates, or the signing key, need a state directory.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"keygen"}, {"sign", "f"}, {"--http", "--update-version", "2", "--update-file", "/u"}}) {
    // Neither HOME nor XDG_STATE_HOME is set, so no default can be formed. In the last list --http
    // removes the need for certificates, but the update is still to be signed; the same arguments
    // with --unsigned-update are accepted in ReadsEachFlagAndItsDefaults.
    Result<DevHubFlags> homeless = parseDevHubFlags(args, FakeEnv{});
    ASSERT_FALSE(homeless) << ::testing::PrintToString(args);
    // The message has to name the flag that would solve the problem, although the user did not
    // pass it.
    EXPECT_THAT(homeless.error().message(), HasSubstr("--state-dir")) << ::testing::PrintToString(args);
  }
}

// The build's version as the agent takes it; a build without one is a
// development build.
TEST(DevHubFlagsTest, VersionLineNamesTheBuildsVersion) {
  EXPECT_EQ(devHubVersionLine("1.4.0"), "skarvo-devhub 1.4.0\n");
  // Blanks are trimmed at both ends while the "-rc.1" suffix stays; the newline expected at the
  // end is the line's own, not the one from the input.
  EXPECT_EQ(devHubVersionLine(" 1.4.0-rc.1\n"), "skarvo-devhub 1.4.0-rc.1\n");
  EXPECT_EQ(devHubVersionLine(""), "skarvo-devhub 0.0.0-dev\n");
  // Trimming comes before the test for emptiness, so a version made only of blanks falls back to
  // 0.0.0-dev just as "" does.
  EXPECT_EQ(devHubVersionLine(" \t"), "skarvo-devhub 0.0.0-dev\n");
}

}  // namespace
}  // namespace tessel::devhub
