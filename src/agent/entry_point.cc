#include "agent/entry_point.h"

#include <array>
#include <ostream>
#include <string_view>

#include "base/text.h"

namespace tessel {
namespace {

constexpr std::string_view kUpdateHelperWord = "--apply-update-helper";
constexpr std::array<std::string_view, 4> kVersionWords = {"-v", "version", "/version", "--version"};
constexpr std::array<std::string_view, 4> kDiagnosticsWords = {"-d", "diagnostics", "/diagnostics", "--diagnostics"};

template <size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

}  // namespace

commandLine decideMode(const std::vector<std::string>& args) {
  commandLine line;
  if (!args.empty() && equalFoldASCII(trimSpace(args.front()), kUpdateHelperWord)) {
    line.Mode = ProcessMode::kUpdateHelper;
    return line;
  }
  for (const std::string& arg : args) {
    std::string word(trimSpace(toLowerASCII(arg)));
    if (isOneOf(word, kVersionWords)) {
      line.Mode = ProcessMode::kVersion;
      line.Diagnostics = false;
      return line;
    }
    if (isOneOf(word, kDiagnosticsWords)) line.Diagnostics = true;
  }
  return line;
}

int run(const std::vector<std::string>& argv, Os& os, const BuildSettings& build, const processRoles& roles,
        std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  commandLine line = decideMode(args);

  switch (line.Mode) {
    case ProcessMode::kUpdateHelper:
      if (!roles.UpdateHelper) {
        err << "update helper is not available in this build\n";
        return 1;
      }
      return roles.UpdateHelper(std::vector<std::string>(args.begin() + 1, args.end()));
    case ProcessMode::kVersion: {
      auto [version, source] = resolveVersionWithSource(os.env, build.Version);
      out << "skarvo-tessel " << version << " (source: " << source << ")\n";
      return 0;
    }
    case ProcessMode::kAgent:
      break;
  }

  Result<Config> cfg = loadConfig(os, build, out, err);
  if (!cfg) {
    out << "❌ Startup configuration error: " << cfg.error().message() << "\n";
    return 1;
  }
  if (line.Diagnostics) cfg->TrayEnabled = false;

  Error runErr = roles.Agent ? roles.Agent(*cfg) : newError("heartbeat cycle is not available in this build");
  if (runErr) {
    out << "❌ Agent runtime error: " << runErr.message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tessel
