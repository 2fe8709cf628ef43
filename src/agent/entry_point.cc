/*
 * Turns the command line into one process mode, runs it and returns the exit status. decideMode()
 * looks at the words alone; run() then answers the helper, version and help modes before any
 * configuration is loaded, so they work even when the settings do not. The check and the agent
 * share the rest of the path: unknown words are warned about, loadConfig() fills the settings and
 * the report, and the role gets the result. A role is reached with a refused configuration in one
 * case only, the check of a refused hub URL.
 */
#include "agent/entry_point.h"

#include <array>
#include <ostream>
#include <string_view>

#include "base/format.h"
#include "base/text.h"

namespace tessel {
namespace {

constexpr std::string_view kUpdateHelperWord = "--apply-update-helper";
// Entries must be in lower case, because decideMode() lowers an argument before it compares. The
// size has to match the list: one too many adds an empty entry, which a blank argument would
// match.
constexpr std::array<std::string_view, 4> kVersionWords = {"-v", "version", "/version", "--version"};
constexpr std::array<std::string_view, 3> kHelpWords = {"-h", "help", "--help"};
constexpr std::array<std::string_view, 4> kDiagnosticsWords = {"-d", "diagnostics", "/diagnostics", "--diagnostics"};
constexpr std::array<std::string_view, 2> kCheckWords = {"check", "--check"};

template <size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

}  // namespace

const char* const kUsageText =
    "skarvo-tessel: the Tessel agent of the Skarvo monitoring product. It heartbeats to the hub over HTTPS,\n"
    "sends host metrics, links itself to an organisation and updates itself.\n"
    "\n"
    "usage: skarvo-tessel [word]\n"
    "  (no word)                                     run the agent until SIGTERM, SIGINT or SIGHUP\n"
    "  -d, diagnostics, /diagnostics, --diagnostics  run with the tray setting cleared (no tray on Linux)\n"
    "  -v, version, /version, --version              print the version and its source\n"
    "  -h, help, --help                              print this text\n"
    "  check, --check                                check the settings, the files and the hubs, then exit\n"
    "Words are compared trimmed and in any letter case; other words are ignored with a warning. The\n"
    "agent starts \"--apply-update-helper\" copies of itself during an update; that mode is not for\n"
    "direct use.\n"
    "\n"
    "All settings come from environment variables and an optional JSON file; the manual page\n"
    "(man 8 skarvo-tessel) lists every one. The most important:\n"
    "  KORVA_HUB_URL             hub URL (https; \"/api/report\" when no path is given)\n"
    "  KORVA_AGENT_TOKEN         bearer token the hub expects\n"
    "  KORVA_CLAIM_TOKEN         link code that links this agent to an organisation\n"
    "  KORVA_BACKUP_HUB_URL      hub URL to fail over to\n"
    "  KORVA_AGENT_CA_CERT_FILE  PEM file of further trusted certificate authorities\n"
    "  KORVA_AGENT_PROXY_URL     HTTP proxy for every request (http://[user:password@]host:port)\n"
    "  KORVA_AGENT_CONFIG_FILE   absolute path of the JSON configuration file\n"
    "  KORVA_AGENT_STATE_DIR     directory of the link state and the diagnostic log\n"
    "\n"
    "Exit status: 0 when the agent stops (signal or update), 1 for a configuration or start-up error;\n"
    "check: 0 when the agent can work as configured, 1 otherwise.\n";

commandLine decideMode(const std::vector<std::string>& args) {
  commandLine line;
  // Tested before the scan, so that a later "--version" stays an argument of the helper instead of
  // changing the mode.
  if (!args.empty() && equalFoldASCII(trimSpace(args.front()), kUpdateHelperWord)) {
    line.Mode = ProcessMode::kUpdateHelper;
    return line;
  }
  for (const std::string& arg : args) {
    std::string word(trimSpace(toLowerASCII(arg)));
    const bool version = isOneOf(word, kVersionWords);
    if (version || isOneOf(word, kHelpWords)) {
      // The first such word wins, so "-V help" prints the version. What earlier words set is
      // undone: "stop -v" leaves Ignored empty.
      line.Mode = version ? ProcessMode::kVersion : ProcessMode::kHelp;
      line.Diagnostics = false;
      line.Ignored.clear();
      return line;
    }
    if (isOneOf(word, kDiagnosticsWords)) {
      line.Diagnostics = true;
    } else if (isOneOf(word, kCheckWords)) {
      // Only sets the mode and scans on: "check --version" still ends as version, and "--check -d"
      // keeps both.
      line.Mode = ProcessMode::kCheck;
    } else {
      line.Ignored.push_back(arg);
    }
  }
  return line;
}

int run(const std::vector<std::string>& argv, Os& os, const BuildSettings& build, const processRoles& roles,
        std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  // argv can be empty, and begin() + 1 would then lie past the end.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  commandLine line = decideMode(args);

  switch (line.Mode) {
    case ProcessMode::kUpdateHelper:
      if (!roles.UpdateHelper) {
        err << "update helper is not available in this build\n";
        return 1;
      }
      // This mode needs a first argument, so begin() + 1 is at most end(); the helper word alone
      // gives an empty list.
      return roles.UpdateHelper(std::vector<std::string>(args.begin() + 1, args.end()));
    case ProcessMode::kVersion: {
      auto [version, source] = resolveVersionWithSource(os.env, build.Version);
      out << "skarvo-tessel " << version << " (source: " << source << ")\n";
      return 0;
    }
    case ProcessMode::kHelp:
      // Before the configuration is loaded: asking for help must not start
      // an agent or depend on its settings.
      out << kUsageText;
      return 0;
    case ProcessMode::kCheck:
    case ProcessMode::kAgent:
      break;
  }

  // A mistyped word ("stop", "--verison") must not pass for a wish to run.
  for (const std::string& word : line.Ignored) {
    err << "WARN: ignoring the unknown word " << quote(word) << " (skarvo-tessel --help lists the words)\n";
  }
  ConfigReport report;
  Result<Config> cfg = loadConfig(os, build, out, err, &report);
  if (!cfg) {
    // The check reports a refused hub URL among its findings.
    if (line.Mode == ProcessMode::kCheck && report.Refused && roles.Check) {
      // The role's status is dropped, since a configuration the agent refuses is a failure
      // whatever the check finds.
      roles.Check(*report.Refused, report);
      return 1;
    }
    out << "❌ Startup configuration error: " << cfg.error().message() << "\n";
    return 1;
  }
  // Done after loading, so the word overrides the configured tray setting.
  if (line.Diagnostics) cfg->TrayEnabled = false;
  if (line.Mode == ProcessMode::kCheck) {
    if (!roles.Check) {
      err << "the check is not available in this build\n";
      return 1;
    }
    return roles.Check(*cfg, report);
  }

  // Calling an empty std::function would throw; a missing role becomes an error and takes the same
  // way out as a failed cycle.
  Error runErr = roles.Agent ? roles.Agent(*cfg) : newError("heartbeat cycle is not available in this build");
  if (runErr) {
    out << "❌ Agent runtime error: " << runErr.message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tessel
