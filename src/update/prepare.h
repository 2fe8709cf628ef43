// Update preparation: when a heartbeat reply announces an update to install,
// prepareUpdate checks the announcement, downloads the file into the
// downloads directory, compares its SHA-256 digest with the announced one,
// verifies the Ed25519 signature over that digest (base/signature.h),
// reports each stage to the hub (update/status_report.h) and writes each step
// to the diagnostic log with the tag "prepare". What it gives, a
// preparedUpdate, is what the update handoff installs.
//
// The caller keeps the last preparedUpdate and hands it back as `cached`: an
// announcement of the same version and digest whose file is still on disk is
// not downloaded again. Every failure gives `cached` back unchanged.
//
// Unsigned updates: with no update public key configured, a file is accepted
// on its digest alone ("bootstrap mode") only when the operator allowed it
// (Config::AllowUnsignedUpdates); otherwise preparation stops with "update
// public key missing" before anything is downloaded. Whoever controls the hub
// could otherwise run code on every host.
//
// The downloads directory must be private to the agent's user
// (update/private_dir.h): it lies below the temporary directory, where
// others could plant it.
//
// Runs on the heartbeat cycle's thread and blocks it for up to the client's
// time limit; keeps no state and takes no locks.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/os.h"
#include "config/config.h"
#include "hub/http_client.h"
#include "hub/report_reply.h"
#include "update/download.h"

namespace tessel {

inline constexpr const char* kUpdateDownloadsDirName = "skarvo-tessel-updates";

// A downloaded update whose digest and signature have passed. Made only by a
// successful prepareUpdate, never changed afterwards.
struct preparedUpdate {
  std::string version;                               // the announced version, trimmed
  std::string filePath;                              // the downloaded file
  std::string checksum;                              // its SHA-256 digest, 64 lower-case hexadecimal digits
  std::chrono::system_clock::time_point preparedAt;  // when preparation finished
};

// What prepareUpdate gives: Prepared is the new record on success, `cached`
// itself on a cache hit, when no update is announced and on every failure;
// Err is set exactly on failure.
struct [[nodiscard]] prepareOutcome {
  std::optional<preparedUpdate> Prepared;
  tessel::Error Err;
};

// What the caller steers in one preparation beside the configuration.
struct prepareHooks {
  // True once the agent is stopping: the download then ends at once with
  // errDownloadStopped, and the hub hears nothing more of this preparation
  // (the exit report tells it why). Unset: never.
  std::function<bool()> stopping;
  // The query of the downloads directory's file system; unset:
  // fileSystemSpaceOf. Tests put in their own.
  std::function<Result<fileSystemSpace>(const std::string& path)> space;
  // The clock of the download's speed floor (update/download.h); unset:
  // steady_clock. Tests put in their own.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};

// TMPDIR, or "/tmp" when it is empty, joined with kUpdateDownloadsDirName.
std::string updateDownloadsDir(const Env& env);

// The download's file name inside the downloads directory: the version (each
// "/" and NUL made "-"), "-" and the last element of the URL's decoded path,
// trimmed, each NUL in it made "-";
// "skarvoagent-VERSION.bin" when the URL does not parse or its path is empty
// or only slashes. Always one name, never a path.
std::string updateFileName(std::string_view version, std::string_view downloadURL);

// Prepares the update announced in reportResp.Update through client (the
// cycle's update client, whose time limit bounds the download), reporting to
// statusEndpoint with currentVersion. The checks, in order, each refusing
// with its own error and no report: "latest version missing", "download URL
// missing", "sha256 missing", "update public key missing" (no key and
// unsigned updates not allowed), "signature missing" (a key but no
// signature), "download URL must use https unless
// KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS=true", "download URL host %q is an
// IP host (use a DNS name or set KORVA_ALLOW_IP_TARGETS=true)" (unless
// Config::AllowIPTargets); then the cache rule, then the downloads directory
// (its error unchanged, no report). The download is bounded
// (update/download.h): at most Config::UpdateMaxBytes, never into the
// reserve of the downloads directory's file system, and its redirects are
// held to the configuration's rules for hub URLs (httpClientOptionsFor),
// whatever the client's own. From the download on, a failure is reported as
// "failed" with its error text, except errDownloadStopped, and noted in the
// back-off under the announced digest (update/failed_updates.h); a file whose
// digest or signature is wrong is deleted, and the hub hears "digest
// mismatch: expected DIGEST" without the digest of what arrived. Unless
// Config::AllowIPTargets, the download connects to no link-local or
// unspecified address, and to a loopback address only when the hub (the
// host of statusEndpoint) is itself on loopback (hub/connect_address.h).
//
// The hub's texts (version, URL, digest, and the errors that quote them) go
// into the log through cleanHubText.
prepareOutcome prepareUpdate(const Os& os, HTTPClient& client, std::string_view statusEndpoint, const Config& cfg,
                             std::string_view currentVersion, const ReportResponse& reportResp,
                             const std::optional<preparedUpdate>& cached, const prepareHooks& hooks = {});

}  // namespace tessel
