// The heartbeat cycle (agentRunner::Run). See heartbeat_cycle.h.
#include "runner/heartbeat_cycle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "config/endpoint_url.h"
#include "config/link_code.h"
#include "diag/log.h"
#include "diag/redact.h"
#include "hub/claim.h"
#include "hub/http_client.h"
#include "hub/platform.h"
#include "hub/reports.h"
#include "metrics/metrics.h"
#include "runner/heartbeat_spread.h"
#include "runner/report_response.h"
#include "update/failed_updates.h"
#include "update/handoff.h"
#include "update/prepare.h"
#include "update/staging.h"
#include "update/status_report.h"

namespace tessel {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr int64_t kDefaultMetricsSeconds = 60;
constexpr int64_t kMinMetricsSeconds = 30;
constexpr int64_t kMinHubIntervalSeconds = 10;
constexpr seconds kClaimRetryDelay{60};
constexpr seconds kPausePoll{1};

// t + n seconds, held at the clock's end instead of overflowing: the hub sets
// the metrics interval and puts no upper bound on it.
steady_clock::time_point addSeconds(steady_clock::time_point t, int64_t n) {
  using Nanos = std::chrono::nanoseconds;
  const int64_t left = std::chrono::duration_cast<seconds>(steady_clock::time_point::max() - t).count();
  if (n >= left) return steady_clock::time_point::max();
  return t + std::chrono::duration_cast<Nanos>(seconds(n));
}

// Holds the startup report back until the cycle's first iteration is through
// with the hub, so that the report travels over the connection that iteration
// opened instead of a second one of its own. Opens once; a waiter also goes on
// when its bound passes.
class firstIterationGate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void waitOpen(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu_);
    opened_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;  // GUARDED_BY(mu_)
};

// One run of the cycle and all of its state. Field names follow the cycle's
// data model.
class heartbeatCycle {
 public:
  heartbeatCycle(agentRunner& owner, Console& out, const cycleOptions& opts)
      : runner(owner), os(owner.os), console(out), options(opts) {}

  Error run();

 private:
  // One iteration; false when the loop ends.
  bool iterate();
  void claim();
  void handleNoResponse(const Error& err, std::string& line);
  // Both give false when the reply ends the cycle.
  bool handleReply(const HTTPResponse& response, std::string& line);
  bool applyReply(const ReportResponse& reply, std::string& line);
  bool updateStep(const ReportResponse& reply, std::string& line);
  void reportIdle(std::string& line);
  // One "idle" or "checking" report; the console fragment of a failure is
  // added to line.
  bool reportState(const std::string& statusEndpoint, std::string_view target, std::string_view state,
                   std::string& line);
  void sendMetricsIfDue();
  Result<HTTPResponse> postHeartbeat(bool updateNow, bool installUpdate);
  // Until the hub answers a heartbeat, what became of each one goes into the
  // start mark, for an update helper that may be watching this start.
  void recordHeartbeatOutcome(const Result<HTTPResponse>& response);
  void resendStartupReportIfLost();
  void printBanner();
  void startStartupReport();
  // The waits of heartbeat spread (heartbeat_spread.h) when it is on, else
  // none before the first heartbeat and the interval after each; false when
  // the stop signal ended the wait.
  bool waitForFirstHeartbeat();
  bool waitForNextHeartbeat();

  // "[HH:MM:SS]" for the current local time.
  std::string stamp() { return "[" + localClockText(os.clock.now()) + "]"; }
  void log(std::string_view message) { updateLog(os, "heartbeat", message); }

  agentRunner& runner;
  Os& os;
  Console& console;
  const cycleOptions& options;

  Config cfg;
  std::string activeURL;
  // The metrics endpoint, derived from the hub URL metricsURLOf.
  std::string metricsURL;
  std::optional<std::string> metricsURLOf;
  // The heartbeat body without request flags, once written.
  std::optional<std::string> plainHeartbeat;
  std::string recoveryURL;
  bool recoveryArmed = false;
  int64_t consecutiveFailures = 0;
  std::string claimToken;
  steady_clock::time_point nextClaimAttemptAt;
  int64_t metricsIntervalSec = kDefaultMetricsSeconds;
  steady_clock::time_point nextMetricsAt;
  std::optional<netSample> previousNetSample;
  bool pauseLogged = false;
  // The token-refused warning was shown and no 2xx reply has come since.
  bool refusalWarned = false;
  std::shared_ptr<HTTPClient> client;
  std::shared_ptr<HTTPClient> updateClient;
  std::string versionSource;
  // Update bookkeeping: the last prepared update, and the last state reported
  // to the hub successfully with its version.
  std::optional<preparedUpdate> cachedUpdate;
  std::string lastUpdateState;
  std::string lastUpdateTarget;
  // The announcement (version and digest) last told to be held back.
  std::string heldBackAnnouncement;
  std::shared_ptr<firstIterationGate> startupGate = std::make_shared<firstIterationGate>();
  // What became of the startup report: the task sets it; a report the hub
  // did not get is sent once more after the first heartbeat it answers.
  enum class startupOutcome { kPending, kDelivered, kLost };
  std::shared_ptr<std::atomic<startupOutcome>> startupReport =
      std::make_shared<std::atomic<startupOutcome>>(startupOutcome::kPending);
  bool startupResent = false;
  // The hub answered a heartbeat (or the start mark is not ours to write):
  // nothing more goes into the mark. The last failure written there.
  bool heartbeatHeard = false;
  std::optional<std::string> recordedFailure;
};

Error heartbeatCycle::run() {
  cfg = runner.cfg;
  activeURL = cfg.HubURL;

  auto [version, source] = resolveVersionWithSource(os.env);
  versionSource = version == trimSpace(cfg.Version) ? source : "runtime config";

  metricsIntervalSec = getEnvInt(os.env, "KORVA_METRICS_SECONDS", kDefaultMetricsSeconds);
  if (metricsIntervalSec < kMinMetricsSeconds) metricsIntervalSec = kMinMetricsSeconds;

  claimToken = normalizeClaimToken(cfg.ClaimToken);
  if (claimToken.empty()) {
    if (loadLinkCodeConfig(os).Linked) {
      runner.state->setClaimed();
    } else {
      runner.state->setNeedsLinkCode();
    }
  }

  const steady_clock::time_point start = os.clock.monotonic();
  nextClaimAttemptAt = start;
  nextMetricsAt = start;

  Result<std::shared_ptr<HTTPClient>> made =
      newHTTPClient(options.hubTimeout, cfg.CACertFile, httpClientOptionsFor(cfg));
  if (!made) return wrap("HTTP client configuration error", made.error());
  client = std::move(*made);
  made = newHTTPClient(options.updateTimeout, cfg.CACertFile, httpClientOptionsFor(cfg));
  if (!made) return wrap("update client configuration error", made.error());
  updateClient = std::move(*made);

  printBanner();
  startStartupReport();
  if (waitForFirstHeartbeat()) {
    while (iterate()) {
    }
  }
  startupGate->open();  // a cycle that ended early lets the report go at once
  return Error();
}

void heartbeatCycle::printBanner() {
  std::string banner;
  banner += "\U0001F680 Skarvo Node [" + cfg.AgentName + "] v" + cfg.Version + "\n";
  banner += "\U0001F3F7\uFE0F  Version source: " + versionSource + "\n";
  banner += "\U0001F511 Authenticating with Key: " + maskAgentKey(cfg.AgentKey) + "\n";
  // Only the placeholder is not configured: a hub URL fixed at build time is.
  banner += cfg.HubURL == kPlaceholderHubURL ? "\U0001F4E1 Primary connection target: default (set KORVA_HUB_URL)\n"
                                             : "\U0001F4E1 Primary connection target: configured\n";
  if (!cfg.BackupHubURL.empty()) banner += "\U0001F6DF Backup connection target: configured\n";
  if (!claimToken.empty()) banner += "\U0001F517 Link code detected: Tessel will claim on next heartbeat cycle\n";
  const std::string logPath = updateLogPath(os);
  banner += "\U0001F4DD Diagnostic log: " + logPath + "\n";
  if (cfg.HeartbeatSpread) {
    std::string phase;
    if (auto at = heartbeatPhase(cfg.AgentKey, cfg.IntervalSec)) {
      const std::string millis = std::to_string(at->count() % 1000);
      phase = " (phase " + std::to_string(at->count() / 1000) + "." + std::string(3 - millis.size(), '0') + millis +
              "s of " + std::to_string(cfg.IntervalSec) + "s)";
    }
    banner += "\U0001F30A Heartbeat spread: on" + phase + "\n";
  }
  banner += "\u23F1\uFE0F  Initial tessel interval: " + std::to_string(cfg.IntervalSec) + "s\n\n";
  console.print(banner);
  if (const std::string stateDir = stateDirectory(os); dirOf(logPath) != cleanPath(stateDir)) {
    console.warn("WARN: the state directory " + stateDir + " cannot be used — the diagnostic log goes to " + logPath +
                 " and the link state cannot be saved\n");
  }
  if (cfg.AllowHTTPUpdateDownloads) {
    console.warn(
        "WARN: KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS=true \u2014 update downloads will not be encrypted. Do not use "
        "in production.\n");
  }
}

void heartbeatCycle::startStartupReport() {
  // The task gets its own copies and a share of the client, so nothing it
  // uses goes away while it runs; only the Os is borrowed (see the header).
  // The first iteration may claim, post a heartbeat and post metrics, each
  // within the client's limit; past that the report goes on regardless.
  const std::chrono::milliseconds holdAtMost = 3 * options.hubTimeout + seconds(1);
  Error err = options.startThread([&machine = os, shared = client, gate = startupGate, outcome = startupReport,
                                   holdAtMost, hubURL = activeURL, invokedBy = runner.invokedBy, copy = cfg] {
    gate->waitOpen(holdAtMost);
    const bool delivered = runStartupReport(machine, *shared, hubURL, copy, invokedBy);
    outcome->store(delivered ? startupOutcome::kDelivered : startupOutcome::kLost);
  });
  if (err) {
    // Best effort like the report itself: the cycle goes on, and sends the
    // report itself after the first heartbeat the hub answers, as it does a
    // lost one.
    updateLog(os, "startup", "report failed (non-fatal): cannot start its task: " + err.message());
    startupReport->store(startupOutcome::kLost);
  }
}

void heartbeatCycle::resendStartupReportIfLost() {
  if (startupResent || startupReport->load() != startupOutcome::kLost) return;
  startupResent = true;  // once per run, whatever becomes of it
  if (runStartupReport(os, *client, activeURL, cfg, runner.invokedBy)) startupReport->store(startupOutcome::kDelivered);
}

bool heartbeatCycle::iterate() {
  if (runner.isStopped()) return false;

  if (runner.IsPaused()) {
    if (!pauseLogged) console.print(stamp() + " Tessel paused\n");
    startupGate->open();
    if (!runner.wait(kPausePoll)) return false;
    pauseLogged = true;
    return true;
  }
  if (pauseLogged) console.print(stamp() + " Tessel resumed\n");

  if (std::string pending = runner.consumePendingClaimToken(); !pending.empty()) {
    claimToken = std::move(pending);
    nextClaimAttemptAt = os.clock.monotonic();
  }
  if (!claimToken.empty() && os.clock.monotonic() >= nextClaimAttemptAt) claim();

  std::string line = stamp() + " Tessel sent (v" + cfg.Version + ") --> ";

  const bool updateNow = runner.consumeUpdateNowRequest();
  const bool installUpdate = runner.consumeInstallUpdateRequest();
  Result<HTTPResponse> response = postHeartbeat(updateNow, installUpdate);
  recordHeartbeatOutcome(response);
  if (!response) {
    handleNoResponse(response.error(), line);
  } else {
    if (!handleReply(*response, line)) return false;
    // A stop that came during the reply's work (a download it ended) ends
    // the cycle before anything more goes to the hub.
    if (runner.isStopped()) return false;
    resendStartupReportIfLost();
    sendMetricsIfDue();
    consecutiveFailures = 0;
  }

  startupGate->open();
  if (!waitForNextHeartbeat()) return false;
  pauseLogged = false;
  return true;
}

void heartbeatCycle::recordHeartbeatOutcome(const Result<HTTPResponse>& response) {
  if (!runner.recordsHeartbeatsInStartMark || heartbeatHeard) return;
  heartbeatRecord record;
  if (!response) {
    record.Kind = heartbeatRecord::Outcome::kNotDelivered;
    record.Error = cleanHubText(safeErrorText(response.error()));
  } else {
    const bool success = response->StatusCode >= 200 && response->StatusCode <= 299;
    record.Kind = success ? heartbeatRecord::Outcome::kDelivered : heartbeatRecord::Outcome::kAnswered;
    record.Status = response->StatusCode;
    if (!success) record.Reason = cleanHubText(response->Status);
    heartbeatHeard = true;
  }
  // Unchanged failures are not written again while the hub stays away.
  if (!heartbeatHeard && recordedFailure == record.Error) return;
  recordedFailure = record.Error;
  if (Error err = recordHeartbeatInStartMark(os, cfg.Version, record); err) {
    log("start mark not updated: " + err.message());
    heartbeatHeard = true;  // not ours any more, or not writable: leave it
  }
}

bool heartbeatCycle::waitForFirstHeartbeat() {
  if (!cfg.HeartbeatSpread || runner.firstHeartbeatAtOnce) return true;
  const std::optional<std::chrono::milliseconds> phase = heartbeatPhase(cfg.AgentKey, cfg.IntervalSec);
  if (!phase) return true;
  const std::chrono::nanoseconds delay = waitForFirstPhase(os.clock.now(), seconds(cfg.IntervalSec), *phase);
  // Already on the phase: no wait (the runner's wait would take a zero delay for one second).
  return delay <= std::chrono::nanoseconds::zero() || runner.wait(delay);
}

bool heartbeatCycle::waitForNextHeartbeat() {
  std::optional<std::chrono::milliseconds> phase;
  if (cfg.HeartbeatSpread) phase = heartbeatPhase(cfg.AgentKey, cfg.IntervalSec);
  if (!phase) return runner.wait(seconds(cfg.IntervalSec));
  // The interval as the hub last set it: a pushed interval gives a new phase by the same rule.
  return runner.wait(waitForPhase(os.clock.now(), seconds(cfg.IntervalSec), *phase));
}

Json heartbeatBody(const Config& cfg, bool updateNow, bool installUpdate) {
  Json body = {{"agent_key", cfg.AgentKey},
               {"agent_name", cfg.AgentName},
               {"platform", kAgentPlatform},
               {"version", cfg.Version}};
  if (updateNow) body["update_now"] = true;
  if (installUpdate) body["install_update"] = true;
  return body;
}

Result<HTTPResponse> heartbeatCycle::postHeartbeat(bool updateNow, bool installUpdate) {
  // Nothing in the usual body changes during a run: it is written once. A
  // request flag makes a body of its own for that one heartbeat.
  if (updateNow || installUpdate) {
    return postJSON(*client, activeURL, heartbeatBody(cfg, updateNow, installUpdate), cfg.SecretToken);
  }
  if (!plainHeartbeat) {
    Result<std::string> written = encodeJSON(heartbeatBody(cfg, false, false));
    if (!written) return wrap("postJSON marshal", written.error());
    plainHeartbeat = std::move(*written);
  }
  return postEncodedJSON(*client, activeURL, *plainHeartbeat, cfg.SecretToken);
}

void heartbeatCycle::claim() {
  const std::string claimEndpoint = claimURLFromHubURL(activeURL);
  claimOutcome outcome = runner.attemptClaim(*client, claimEndpoint, cfg, claimToken);
  const Error& err = outcome.Err;
  const claimResponse& reply = outcome.Response;
  if (err) {
    runner.state->setHeartbeatFailure(err);
    console.print(stamp() + " Link code claim FAILED: " + safeErrorText(err) + "\n");
    nextClaimAttemptAt = os.clock.monotonic() + kClaimRetryDelay;
    return;
  }
  // The hub's texts are printed cleaned and cut (cleanHubText), after the
  // trim and the test for emptiness that decide what is printed.
  std::string_view org = trimSpace(reply.Organization);
  if (org.empty()) org = "linked";
  std::string_view location = trimSpace(reply.Location);
  if (location.empty()) location = "Unassigned";
  std::string lines = stamp() + " Link code accepted -> org: " + cleanHubText(org) +
                      " | location: " + cleanHubText(location) + (reply.Relinked ? " | relinked" : "") + "\n";
  if (std::string_view msg = trimSpace(reply.Config.Message); !msg.empty()) {
    lines += stamp() + " Link status: " + cleanHubText(msg) + "\n";
  }
  console.print(lines);
  runner.state->setClaimed();
  // The agent stays claimed for this run even when the record cannot be
  // written; a later start then reads whatever the file holds.
  ignoreError(saveLinkCodeConfig(os, LinkCodeConfig{"", true}));
  claimToken.clear();
  nextClaimAttemptAt = os.clock.monotonic();
}

void heartbeatCycle::handleNoResponse(const Error& err, std::string& line) {
  ++consecutiveFailures;
  const std::string count = std::to_string(consecutiveFailures) + "/" + std::to_string(cfg.FailoverAfterFailures);
  log("FAILED endpoint=" + activeURL + " err=" + cleanHubText(err.message()) + " failure=" + count);
  runner.state->setHeartbeatFailure(err);
  line += "FAILED | offline / connection error: " + safeErrorText(err) + " (failure " + count + ")";

  auto switchTo = [&](const std::string& url, std::string_view fragment) {
    activeURL = url;
    line += fragment;
    consecutiveFailures = 0;
  };
  if (consecutiveFailures >= cfg.FailoverAfterFailures) {
    if (recoveryArmed && !recoveryURL.empty() && recoveryURL != activeURL) {
      recoveryArmed = false;
      switchTo(recoveryURL, " | rollback to previous connection target");
    } else if (!cfg.BackupHubURL.empty() && cfg.BackupHubURL != activeURL) {
      switchTo(cfg.BackupHubURL, " | failover to backup connection target");
    } else if (activeURL != cfg.HubURL) {
      switchTo(cfg.HubURL, " | reset to primary connection target");
    }
  }
  console.print(line + "\n");
}

bool heartbeatCycle::handleReply(const HTTPResponse& response, std::string& line) {
  const bool success = response.StatusCode >= 200 && response.StatusCode <= 299;
  // A reply of any status counts as delivered (no failover), but only a 2xx
  // one reads "OK": a refusal shows the hub's status line instead.
  const std::string verdict = success ? "OK" : "HTTP " + cleanHubText(response.Status);
  log(verdict + " endpoint=" + activeURL);
  line += verdict;
  // One that does not decode applies nothing.
  bool goOn = true;
  if (Result<ReportResponse> reply = decodeReportResponse(response.Body); reply) goOn = applyReply(*reply, line);
  console.print(line + "\n");
  // "OK" alone would hide that the hub refuses our token. Said once, and
  // again only after the hub has accepted a heartbeat in between.
  if (success) {
    refusalWarned = false;
  } else if ((response.StatusCode == 401 || response.StatusCode == 403) && !refusalWarned) {
    refusalWarned = true;
    // The reason phrase is the hub's text.
    console.warn("WARN: the hub answered " + cleanHubText(response.Status) +
                 " to the heartbeat — check KORVA_AGENT_TOKEN\n");
  }
  return goOn;
}

bool heartbeatCycle::applyReply(const ReportResponse& reply, std::string& line) {
  if (reply.AgentID > 0 && toLowerASCII(trimSpace(reply.Status)) != "error") runner.state->setClaimed();
  if (runner.state->Snapshot().Claimed) runner.state->setHeartbeatSuccess(os.clock.now());

  if (reply.Config.CheckIntervalSeconds >= kMinHubIntervalSeconds) cfg.IntervalSec = reply.Config.CheckIntervalSeconds;
  if (reply.Config.MetricsIntervalSeconds >= kMinMetricsSeconds) {
    metricsIntervalSec = reply.Config.MetricsIntervalSeconds;
  }
  line += " | Interval: " + std::to_string(cfg.IntervalSec) + "s";

  if (!isBlank(reply.Config.HubURL)) {
    Result<std::string> newURL = normalizeEndpointURL(reply.Config.HubURL, cfg.AllowIPTargets, cfg.AllowHTTPTargets);
    if (!newURL) {
      // The reason may quote the hub's URL at any length.
      line += " | remap rejected: " + cleanHubText(safeErrorText(newURL.error()));
    } else if (*newURL != activeURL) {
      recoveryURL = std::exchange(activeURL, *newURL);
      recoveryArmed = true;
      line += " | remap accepted";
    }
  }

  if (!reply.Config.Message.empty()) line += " | msg: " + cleanHubText(reply.Config.Message);

  return updateStep(reply, line);
}

// Mirrors the hub's announcement into the status and the console, tells the
// hub "checking" or "idle", and prepares and hands off an update only when
// the hub says to install it now. False once the update helper runs.
bool heartbeatCycle::updateStep(const ReportResponse& reply, std::string& line) {
  const ReportUpdate& update = reply.Update;
  if (!update.Available) {
    reportIdle(line);
    return true;
  }
  // Versions are compared as received, without trimming: preparation trims
  // the version it records, so " 1.2.3" is prepared but never installed.
  const std::string& latest = update.LatestVersion;
  runner.state->setUpdate(true, latest, update.InstallNow ? "queued" : "waiting");
  const std::string statusEndpoint = updateStatusURLFromHubURL(activeURL);

  // The hub's texts, cleaned like every other text of its shown here.
  line += " | \u26A0\uFE0F  UPDATE AVAILABLE: v" + cleanHubText(latest);
  line += update.InstallNow ? " | rollout: queued" : " | rollout: waiting";
  if (!update.Channel.empty()) line += " | channel: " + cleanHubText(update.Channel);
  if (update.Mandatory) line += " | mandatory";
  if (!update.SHA256.empty()) line += " | checksum: available";
  if (!update.MinSupportedVersion.empty()) line += " | min-supported: v" + cleanHubText(update.MinSupportedVersion);

  if (!latest.empty() && !(lastUpdateState == "checking" && lastUpdateTarget == latest)) {
    if (reportState(statusEndpoint, latest, "checking", line)) {
      lastUpdateTarget = latest;
      runner.state->setUpdate(true, latest, "checking");
      line += " | status reported: checking";
      lastUpdateState = "checking";
    }
  }
  if (!update.InstallNow) return true;

  // The hub's texts, and errors that may quote them, are logged cleaned and
  // cut like the console's.
  updateLog(os, "runner", "install_now=true target=" + cleanHubText(latest));
  // A file that failed or was rolled back waits its turn; the console says
  // so once per announcement.
  if (std::optional<failedUpdate> held = heldBackUpdate(os, update.SHA256)) {
    const std::string announcement = latest + " " + update.SHA256;
    if (heldBackAnnouncement != announcement) {
      const std::string why = !held->Why.empty()
                                  ? held->Why
                                  : cleanHubText(held->Version) + " failed at " + formatRFC3339UTC(held->FailedAt) +
                                        ", next try after " + formatRFC3339UTC(held->RetryAfter);
      line += " | update held back: " + why;
      updateLog(os, "runner", "update held back: " + why);
      heldBackAnnouncement = announcement;
    }
    runner.state->setUpdate(true, latest, "failed");
    return true;
  }
  heldBackAnnouncement.clear();
  prepareHooks hooks;
  hooks.stopping = [this] { return runner.isStopped(); };
  prepareOutcome prepared =
      prepareUpdate(os, *updateClient, statusEndpoint, cfg, cfg.Version, reply, cachedUpdate, hooks);
  if (prepared.Err) {
    updateLog(os, "runner", "prepareUpdate FAILED: " + cleanHubText(prepared.Err.message()));
    line += " | prepare failed: " + cleanHubText(safeErrorText(prepared.Err));
    runner.state->setUpdate(true, latest, "failed");
  } else if (prepared.Prepared) {
    const bool cacheHit = cachedUpdate && cachedUpdate->version == prepared.Prepared->version &&
                          cachedUpdate->checksum == prepared.Prepared->checksum;
    if (cacheHit) {
      line += " | prepared-cache: ready";
    } else {
      updateLog(os, "runner", "prepareUpdate OK: " + cleanHubText(prepared.Prepared->filePath));
      line += " | prepared: ready";
    }
    runner.state->setUpdate(true, latest, "prepared");
    cachedUpdate = std::move(prepared.Prepared);
  }

  // Also after a failed preparation, as long as the cache holds this version.
  if (!cachedUpdate || cachedUpdate->version != latest) return true;
  if (runner.isStopped()) return true;  // no handoff on the way out
  updateLog(os, "runner", "calling installPreparedUpdate for " + cleanHubText(cachedUpdate->version));
  Error installErr = installPreparedUpdate(os, *client, statusEndpoint, cfg, *cachedUpdate);
  if (is(installErr, errUpdateHandoffStarted)) {
    runner.state->setUpdate(true, latest, "installing");
    line += " | updater handoff started";
    return false;
  }
  if (is(installErr, errHelperAtWork)) {
    line += " | install waits: an update helper is at work";
    runner.state->setUpdate(true, latest, "prepared");
  } else if (installErr) {
    updateLog(os, "runner", "installPreparedUpdate FAILED: " + cleanHubText(installErr.message()));
    line += " | install failed: " + cleanHubText(safeErrorText(installErr));
    runner.state->setUpdate(true, latest, "failed");
  }
  return true;
}

void heartbeatCycle::reportIdle(std::string& line) {
  if (lastUpdateState == "idle" && lastUpdateTarget.empty()) {
    runner.state->setUpdate(false, "", "idle");
    return;
  }
  if (!reportState(updateStatusURLFromHubURL(activeURL), "", "idle", line)) return;
  runner.state->setUpdate(false, "", "idle");
  line += " | status reported: idle";
  lastUpdateState = "idle";
  lastUpdateTarget.clear();
  cachedUpdate.reset();
}

bool heartbeatCycle::reportState(const std::string& statusEndpoint, std::string_view target, std::string_view state,
                                 std::string& line) {
  Error err = reportUpdateStatus(os.clock, *client, statusEndpoint, cfg, cfg.Version, target, state, -1, 1, "", false);
  if (!err) return true;
  line += " | update-status error: " + cleanHubText(safeErrorText(err));
  return false;
}

void heartbeatCycle::sendMetricsIfDue() {
  const captureTime at = captureTimeNow(os.clock);
  if (at.Monotonic < nextMetricsAt) return;
  metricsCapture capture = collectMetricsPayload(cfg.AgentKey, previousNetSample, at);
  // Derived again only when the hub URL in use changes (failover, a remap).
  if (metricsURLOf != activeURL) {
    metricsURL = metricsURLFromHubURL(activeURL);
    metricsURLOf = activeURL;
  }
  Result<HTTPResponse> response = postEncodedJSON(*client, metricsURL, std::move(capture.Body), cfg.SecretToken);
  if (!response) {
    // The older sample stays, so the next rates span the time since the last
    // document that reached the hub.
    console.print(stamp() + " Metrics transmit failed -> " + safeErrorText(response.error()) + "\n");
  } else {
    // The reason phrase is the hub's text.
    console.print(stamp() + " Metrics transmitted -> " + cleanHubText(response->Status) + "\n");
    previousNetSample = std::move(capture.Sample);
  }
  nextMetricsAt = addSeconds(os.clock.monotonic(), metricsIntervalSec);
}

}  // namespace

Error runHeartbeatCycle(agentRunner& runner, const cycleOptions& options) {
  if (options.console != nullptr) return heartbeatCycle(runner, *options.console, options).run();
  static Console standardStreams;
  return heartbeatCycle(runner, standardStreams, options).run();
}

Error agentRunner::Run() { return runHeartbeatCycle(*this, cycleOptions{}); }

}  // namespace tessel
