#include "update/prepare.h"

#include <dirent.h>
#include <unistd.h>

#include <vector>

#include "base/file_digest.h"
#include "base/format.h"
#include "base/path.h"
#include "base/signature.h"
#include "base/text.h"
#include "config/endpoint_url.h"
#include "config/url.h"
#include "diag/log.h"
#include "hub/connect_address.h"
#include "hub/http_client.h"
#include "update/download.h"
#include "update/failed_updates.h"
#include "update/private_dir.h"
#include "update/status_report.h"
#include "update/version_order.h"

namespace tessel {
namespace {

// The last element of a decoded URL path, trailing slashes not counted: "."
// for an empty path, "/" for one made only of slashes.
std::string lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The regular files directly in dir (a private directory of ours).
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_type == DT_REG) out.push_back(joinPath(dir, e->d_name));
    }
    ::closedir(d);
  }
  return out;
}

bool fileExists(const std::string& path) {
  return path.find('\0') == std::string::npos && ::access(path.c_str(), F_OK) == 0;
}

// What one preparation keeps fixed, and the two ways it tells of its
// progress: the diagnostic log and the hub.
struct Preparation {
  const Os& os;
  HTTPClient& client;
  std::string_view statusEndpoint;
  const Config& cfg;
  std::string_view currentVersion;
  std::string target;

  void log(std::string_view message) const { updateLog(os, "prepare", message); }

  // Best effort: a lost report changes nothing here.
  void report(std::string_view state, int progressPercent, std::string_view updateErr = "") const {
    ignoreError(reportUpdateStatus(os.clock, client, statusEndpoint, cfg, currentVersion, target, state,
                                   progressPercent, /*attempt=*/1, updateErr, /*rollbackAvailable=*/false));
  }
};

}  // namespace

std::string updateDownloadsDir(const Env& env) { return joinPath(tempDirectory(env), kUpdateDownloadsDirName); }

std::string updateFileName(std::string_view version, std::string_view downloadURL) {
  std::string element;
  if (Result<urlParts> url = parseURL(trimSpace(downloadURL)); url) {
    element = std::string(trimSpace(lastPathElement(url->Path)));
  }
  // One name inside the downloads directory, whatever the version holds. A
  // NUL byte would end the name for the system, and "..\0" is the parent.
  std::string safeVersion(version);
  for (char& c : safeVersion) {
    if (c == '/' || c == '\0') c = '-';
  }
  for (char& c : element) {
    if (c == '\0') c = '-';
  }
  if (!element.empty() && element != "." && element != "/") return safeVersion + "-" + element;
  return "skarvoagent-" + safeVersion + ".bin";
}

prepareOutcome prepareUpdate(const Os& os, HTTPClient& client, std::string_view statusEndpoint, const Config& cfg,
                             std::string_view currentVersion, const ReportResponse& reportResp,
                             const std::optional<preparedUpdate>& cached, const prepareHooks& hooks) {
  const ReportUpdate& announced = reportResp.Update;
  Preparation run{os, client, statusEndpoint, cfg, currentVersion, {}};
  auto fail = [&](Error err) { return prepareOutcome{cached, std::move(err)}; };

  if (!announced.Available) {
    run.log("no update available from server (current=" + std::string(currentVersion) + ")");
    return prepareOutcome{cached, Error()};
  }

  run.target = std::string(trimSpace(announced.LatestVersion));
  const std::string downloadURL(trimSpace(announced.DownloadURL));
  const std::string expected = toLowerASCII(trimSpace(announced.SHA256));
  const std::string signature(trimSpace(announced.Signature));
  const std::string& target = run.target;

  // The hub's texts are logged cleaned and cut, as the console shows them.
  run.log("=== prepareUpdate START === current=" + std::string(currentVersion) + " target=" + cleanHubText(target));
  run.log("downloadURL=" + cleanHubText(downloadURL));
  run.log("expectedChecksum=" + cleanHubText(expected));
  run.log(std::string("signaturePresent=") + boolText(!signature.empty()) +
          " publicKeyPresent=" + boolText(!cfg.UpdatePublicKey.empty()));

  // The announcement's checks: each refusal is ours alone, not the hub's to hear.
  auto refuse = [&](std::string_view logLine, std::string errorText) {
    run.log(logLine);
    return fail(newError(std::move(errorText)));
  };
  if (target.empty()) return refuse("FAIL: latest version missing", "latest version missing");
  if (downloadURL.empty()) return refuse("FAIL: download URL missing", "download URL missing");
  if (expected.empty()) return refuse("FAIL: sha256 missing", "sha256 missing");
  const bool bootstrap = isBlank(cfg.UpdatePublicKey);
  if (bootstrap) {
    // Without a key only the digest would stand between the hub and code
    // run on this host: that takes the operator's explicit consent.
    if (!cfg.AllowUnsignedUpdates) return refuse("FAIL: update public key missing", "update public key missing");
    run.log(
        "WARN: no embedded public key \u2014 skipping signature verification, checksum-only mode (one-time bootstrap)");
  } else if (signature.empty()) {
    return refuse(
        "FAIL: signature missing (DB record has no signature \u2014 run agent:discover-versions on production)",
        "signature missing");
  }
  if (!isHTTPSURL(downloadURL) && !(cfg.AllowHTTPUpdateDownloads && isHTTPURL(downloadURL))) {
    return refuse("FAIL: download URL not https: " + cleanHubText(downloadURL),
                  "download URL must use https unless KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS=true");
  }
  // The rule of hub URLs: an address, unlike a name, is not what the
  // certificate of a public host is usually issued for, and points past DNS.
  if (Result<urlParts> url = parseURL(downloadURL); !cfg.AllowIPTargets && url && isIPHost(url->Host)) {
    return refuse("FAIL: download URL on an IP host: " + cleanHubText(downloadURL),
                  "download URL host " + quote(url->hostname()) +
                      " is an IP host (use a DNS name or set KORVA_ALLOW_IP_TARGETS=true)");
  }

  // The announced text first; the file's own version is checked once it is
  // staged (update/handoff.h).
  if (Error err = checkUpdateVersion(currentVersion, target, cfg.AllowUpdateDowngrade); err) {
    return refuse("FAIL: " + cleanHubText(err.message()), err.message());
  }

  if (cached && cached->version == target && cached->checksum == expected && fileExists(cached->filePath)) {
    run.log("cache hit: " + cleanHubText(cached->filePath));
    return prepareOutcome{cached, Error()};
  }

  Result<std::string> claimed = claimPrivateDir(updateDownloadsDir(os.env));
  if (!claimed) {
    run.log("FAIL: mkdir " + updateDownloadsDir(os.env) + ": " + claimed.error().message());
    return fail(claimed.error());
  }
  const std::string& dir = *claimed;
  const std::string dest = joinPath(dir, updateFileName(target, downloadURL));
  run.log("downloading to " + cleanHubText(dest));

  downloadLimits limits;
  limits.maxBytes = cfg.UpdateMaxBytes;
  if (hooks.space) limits.space = hooks.space;
  limits.stopping = hooks.stopping;
  limits.monotonic = hooks.monotonic;
  limits.redirectRules = httpClientOptionsFor(cfg);
  // A name in the URL may lead to this machine or its link, whose services
  // are not the hub's to read: judged by the address actually connected to.
  // Loopback stays open to a hub that is itself on this machine.
  if (!cfg.AllowIPTargets) {
    connectRules rules;
    if (Result<urlParts> hubURL = parseURL(statusEndpoint); hubURL) rules.AllowLoopback = hostIsOnLoopback(hubURL->Host);
    limits.connectTo = rules;
  }
  run.report("downloading", 0);
  if (Error err = downloadFile(client, downloadURL, dest, limits); err) {
    run.log("FAIL: download from " + cleanHubText(downloadURL) + ": " + cleanHubText(err.message()));
    // The agent is on its way out: a report now could only delay its exit.
    if (is(err, errDownloadStopped)) return fail(err);
    // Not fetched again at the next heartbeat: the hub would have us
    // download the same bytes over and over.
    recordFailedUpdate(os, target, expected, /*verified=*/false);
    run.report("failed", -1, err.message());
    return fail(err);
  }
  run.log("download OK");
  run.report("verifying", 100);

  Result<std::string> digest = fileSHA256Hex(dest);
  if (!digest) {
    // The file stays: nothing says it is bad, only that it could not be read.
    run.log("FAIL: sha256 of " + cleanHubText(dest) + ": " + cleanHubText(digest.error().message()));
    run.report("failed", -1, digest.error().message());
    return fail(digest.error());
  }
  const std::string& actual = *digest;  // already 64 lower-case digits
  run.log("actualChecksum=" + actual);

  if (actual != expected) {
    ::unlink(dest.c_str());
    // What the file holds is ours: the hub hears only that it is not what
    // was announced.
    Error err = newError("digest mismatch: expected " + expected);
    run.log("FAIL: " + cleanHubText(err.message()) + " got " + actual);
    recordFailedUpdate(os, target, expected, /*verified=*/false);
    run.report("failed", -1, err.message());
    return fail(err);
  }

  if (bootstrap) {
    run.log("signature verification skipped (no embedded key \u2014 bootstrap mode)");
  } else if (Result<verifiedBy> by = verifyUpdateSignatureByAnyKey(cfg.UpdatePublicKey, signature, actual); !by) {
    ::unlink(dest.c_str());
    run.log("FAIL: signature verification: " + cleanHubText(by.error().message()));
    recordFailedUpdate(os, target, expected, /*verified=*/false);
    run.report("failed", -1, by.error().message());
    return fail(by.error());
  } else if (by->Count == 1) {
    run.log("signature OK");
  } else {
    // Which key signed tells the operator of a key change whether the hub
    // has moved to the new one yet.
    run.log("signature OK with key " + by->Fingerprint + " (" + std::to_string(by->Index + 1) + " of " +
            std::to_string(by->Count) + ")");
  }

  // One prepared download at a time: earlier ones are of no further use.
  for (const std::string& other : filesIn(dir)) {
    if (other != dest) ::unlink(other.c_str());
  }
  preparedUpdate prepared{target, dest, actual, os.clock.now()};
  run.log("=== prepareUpdate SUCCESS === ready at " + cleanHubText(dest));
  run.report("succeeded", 100);
  return prepareOutcome{std::move(prepared), Error()};
}

}  // namespace tessel
