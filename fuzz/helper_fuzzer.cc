// The command line (agent/entry_point.h, update/helper_args.h) and what the
// update helper builds from it (update/restart.h), and how its arguments are
// logged (diag/redact.h). The input is a list of arguments separated by NUL
// bytes:
//  - decideMode keeps only words it was given and, for a version or help
//    word, nothing else;
//  - a helper command line that reads, written back in the "--name=value"
//    form, reads to the same record, and its required options are not blank;
//  - a restart command names a clean absolute path wherever it names a
//    request file or a wrapper, and in exec mode runs the target with the
//    arguments unchanged;
//  - a logged argument after a path option is one path element, after the
//    status endpoint or the restart arguments a fixed word, and otherwise
//    holds no whole URL.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/entry_point.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "diag/redact.h"
#include "fuzz_check.h"
#include "update/helper_args.h"
#include "update/restart.h"

namespace tessel {
namespace {

std::string describe(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + fuzz::shown(a);
  return out;
}

bool isCleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 1 && path.back() == '/') return false;
  return path.find("//") == std::string_view::npos && path.find("/../") == std::string_view::npos &&
         path.find("/./") == std::string_view::npos && !path.ends_with("/..") && !path.ends_with("/.");
}

void checkMode(const std::vector<std::string>& args) {
  const commandLine line = decideMode(args);
  if (line.Mode == ProcessMode::kVersion || line.Mode == ProcessMode::kHelp) {
    FUZZ_CHECK(line.Ignored.empty() && !line.Diagnostics, describe(args));
  }
  if (line.Mode == ProcessMode::kUpdateHelper) {
    FUZZ_CHECK(toLowerASCII(trimSpace(args.front())) == "--apply-update-helper", describe(args));
  }
  size_t from = 0;
  for (const std::string& word : line.Ignored) {
    while (from < args.size() && args[from] != word) ++from;
    FUZZ_CHECK(from < args.size(), "ignored word " + fuzz::shown(word) + " not given in order: " + describe(args));
    ++from;
  }
}

void checkHelperArgs(const std::vector<std::string>& args) {
  Result<updateHelperConfig> read = parseUpdateHelperConfig(args);
  if (!read) return;
  for (const std::string* required :
       {&read->TargetPath, &read->SourcePath, &read->TargetVersion, &read->StatusEndpoint}) {
    FUZZ_CHECK(!isBlank(*required), describe(args));
  }
  Json restartArgs = Json::array();
  for (const std::string& a : read->RestartArgs) restartArgs.push_back(a);
  Result<std::string> restartJSON = encodeJSON(restartArgs);
  FUZZ_CHECK(restartJSON, describe(args));
  const std::vector<std::string> written = {
      "--target=" + read->TargetPath,
      "--source=" + read->SourcePath,
      "--current-version=" + read->CurrentVersion,
      "--target-version=" + read->TargetVersion,
      "--status-endpoint=" + read->StatusEndpoint,
      "--working-dir=" + read->WorkingDir,
      "--restart-args-json=" + *restartJSON,
  };
  Result<updateHelperConfig> again = parseUpdateHelperConfig(written);
  FUZZ_CHECK(again, describe(args) + " written as " + describe(written) + ": " + again.error().message());
  FUZZ_CHECK(again->TargetPath == read->TargetPath && again->SourcePath == read->SourcePath &&
                 again->CurrentVersion == read->CurrentVersion && again->TargetVersion == read->TargetVersion &&
                 again->StatusEndpoint == read->StatusEndpoint && again->WorkingDir == read->WorkingDir &&
                 again->RestartArgs == read->RestartArgs,
             describe(args) + " written as " + describe(written));
}

void checkRestart(const std::vector<std::string>& args) {
  auto at = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  Config cfg;
  cfg.RestartMode = at(0);
  cfg.ServiceName = at(1);
  cfg.ServiceWrapperPath = at(2);
  cfg.RestartRequestFile = at(3);
  const std::string target = at(4), workingDir = at(5);
  const std::vector<std::string> rest(args.size() > 6 ? args.begin() + 6 : args.end(), args.end());
  Result<restartCommand> cmd = buildRestartCommand(cfg, target, workingDir, rest);
  const std::string mode = toLowerASCII(trimSpace(cfg.RestartMode));
  if (!cmd) {
    FUZZ_CHECK(!(mode.empty() || mode == "exec"), describe(args) + ": " + cmd.error().message());
    return;
  }
  if (mode.empty() || mode == "exec") {
    FUZZ_CHECK(cmd->BinaryPath == target && cmd->Args == rest && cmd->Dir == workingDir && cmd->RequestFile.empty(),
               describe(args));
  } else if (!cmd->RequestFile.empty()) {
    FUZZ_CHECK(mode == "systemd" && isCleanAbsolute(cmd->RequestFile), describe(args) + " " + cmd->RequestFile);
  } else if (mode == "winsw") {
    FUZZ_CHECK(isCleanAbsolute(cmd->BinaryPath) && isCleanAbsolute(cmd->Dir), describe(args));
  } else {
    FUZZ_CHECK((mode == "systemd" || mode == "nssm") && cmd->Args.size() == 2 && cmd->Args[1] == cfg.ServiceName,
               describe(args));
  }
}

// Whether text holds "http://" or "https://" followed by a character that
// would continue the URL.
bool holdsURL(std::string_view text) {
  for (std::string_view scheme : {"http://", "https://"}) {
    for (size_t at = text.find(scheme); at != std::string_view::npos; at = text.find(scheme, at + 1)) {
      const size_t next = at + scheme.size();
      if (next < text.size() && std::string_view(" \t\n\f\r\"'").find(text[next]) == std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

void checkSpawnArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string flag = i == 0 ? "" : args[i - 1];
    const std::string& value = args[i];
    const std::string shown = redactSpawnArg(flag, value);
    const std::string detail = fuzz::shown(flag) + " " + fuzz::shown(value) + " logged as " + fuzz::shown(shown);
    if (isBlank(value)) {
      FUZZ_CHECK(shown == value, detail);
      continue;
    }
    const std::string_view name = trimSpace(flag);
    if (name == "--source" || name == "--target" || name == "--working-dir") {
      FUZZ_CHECK(shown.find('/') == std::string::npos, detail);
    } else if (name == "--status-endpoint") {
      FUZZ_CHECK(shown == "[redacted-url]", detail);
    } else if (name == "--restart-args-json") {
      FUZZ_CHECK(shown == "[redacted-args]", detail);
    } else {
      FUZZ_CHECK(!holdsURL(shown), detail);
    }
  }
}

}  // namespace
}  // namespace tessel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  checkMode(args);
  checkHelperArgs(args);
  checkRestart(args);
  checkSpawnArgs(args);
  return 0;
}
