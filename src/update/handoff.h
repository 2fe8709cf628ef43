// The update handoff: turns a prepared update (update/prepare.h) into a
// running update helper, and then tells the heartbeat cycle to end. The agent
// never replaces its own executable: it copies itself into the helpers
// directory, starts that copy with "--apply-update-helper" and the helper's
// command line (update/helper_args.h), and answers errUpdateHandoffStarted.
//
// Before the helper starts, the agent stages the verified file beside the
// target (update/staging.h) and runs the staged file once with the version
// word: a file that cannot run on this host never replaces the target. When
// the helper copy cannot be started (a TMPDIR mounted noexec), the target
// itself is started as the helper. Once the helper runs, the download is
// removed; the helper works from the staged file.
//
// The helpers directory lies under TMPDIR (or "/tmp") like the downloads
// directory, and what is started from it runs as the agent's user: it is
// used only when private to that user (update/private_dir.h). When it is not,
// or the copy fails for another reason, the target itself is started as the
// helper.
//
// Everything here runs on the heartbeat cycle's thread; no state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/os.h"
#include "config/config.h"
#include "hub/http_client.h"
#include "update/prepare.h"
#include "update/version_order.h"  // versionFromVersionOutput

namespace tessel {

// "update handoff started": not a failure but the sign that the helper runs
// and the agent is to end. Recognised with is(), through any wrapping.
extern const Sentinel errUpdateHandoffStarted;
// What stageUpdate gives while a helper holds the target's staged file.
extern const Sentinel errHelperAtWork;

inline constexpr const char* kUpdateHelpersDirName = "skarvo-tessel-helper";
inline constexpr const char* kUpdateHelperCopyName = "skarvo-tessel-swap";

// Sends the "installing" report, then launches the helper. While a helper
// holds the update lock it does neither and gives errHelperAtWork. Gives
// errUpdateHandoffStarted once the helper has started, else the error that
// stopped the handoff: the report's own (no helper is started then), or the
// launch error after a best-effort "failed" report; errHelperAtWork without
// one (that helper reports how the update ends). Never success.
Error installPreparedUpdate(const Os& os, HTTPClient& client, std::string_view statusEndpoint, const Config& cfg,
                            const preparedUpdate& prepared);

// Starts a fresh diagnostic log (the previous one becomes its older
// generation, diag/log.h rotateLog), makes the helper copy (or falls back to the
// target), and starts it with the 15 arguments of the helper's command line
// (startDetachedProcess, update/spawn.h). Logs each step with the tag
// "parent".
Error launchUpdateHelper(const Os& os, const Config& cfg, std::string_view statusEndpoint,
                         const preparedUpdate& prepared);

inline constexpr std::chrono::seconds kPreflightTimeout{10};

// A staged update and the version the staged file printed of itself.
struct stagedUpdate {
  std::string Path;
  std::string ReportedVersion;
};

// Copies prepared's file to target's staged name (exclusively, no link
// followed, flushed, target's permission bits without set-id bits), checks
// the copy's digest against prepared's, and runs it with "--version" under
// an environment of PATH alone, no input, for at most kPreflightTimeout. On
// any failure the staged file is removed; a file that does not run, does not
// exit 0 in time or prints no version fails "the new executable does not
// start: ...". Fails at once while a helper is at work on target.
//
// The version the file prints is the one that counts, since the signature
// covers the file and not the announcement: it must be the announced one
// ("announced version %q but the file reports %q") and pass
// checkUpdateVersion against cfg's (update/version_order.h). A file refused
// for its version is deleted with its download.
Result<stagedUpdate> stageUpdate(const Os& os, const Config& cfg, const std::string& target,
                                 const preparedUpdate& prepared);

// TMPDIR untrimmed, or "/tmp" when it is empty, joined with
// kUpdateHelpersDirName.
std::string updateHelpersDir(const Env& env);

// Copies currentExecutable (a path with symbolic links already resolved: its
// status is read without following one) with its permission bits, set-id
// bits left out, to HELPERS/VERSION/skarvo-tessel-swap plus its extension
// (VERSION with each "/" made "-"), replacing an earlier copy. The helpers
// directory and the version directory must both be private to the agent's
// user (created with 700 when missing); otherwise the error says why.
Result<std::string> createUpdateHelperExecutable(const Env& env, Files& files, const std::string& currentExecutable,
                                                 std::string_view targetVersion);

// The restart arguments picked from processArgs (the arguments after the
// program path): none when there are none at all (JSON null); otherwise every
// one that is not blank and not the helper word in any letter case, untrimmed
// and in order (possibly an empty list).
std::optional<std::vector<std::string>> selectRestartArgs(const std::vector<std::string>& processArgs);

// selectRestartArgs over this process's own arguments (/proc/self/cmdline).
std::optional<std::vector<std::string>> currentRestartArgs();

}  // namespace tessel
