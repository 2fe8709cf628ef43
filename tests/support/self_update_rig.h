// For the self-update's end-to-end tests and its benchmark: the real agent
// executable, run from a copy in a scratch directory, against the test hub
// announcing skarvo-tessel-next (the same agent under another version),
// serving it, signed, and taking every report. The update helper and the
// restarted agent are real processes too.
//
// The scratch directory holds bin/skarvo-tessel (the copy, which the update
// replaces; the built executable is never touched), tmp/ (the agent's
// TMPDIR: downloads and helper copies), state/ (state, diagnostic log and
// start mark) and nopath/ (an empty directory for a PATH without programs).
// The agent watches a new version for kHealthSeconds before it counts the
// update as done.
//
// The processes the update starts are detached from us: each carries an
// environment entry marking it as this rig's, found through /proc. The rig
// makes the test process a subreaper, so that the helper and the restarted
// agent, orphaned when their parent ends, become our children and can be
// waited for. Whatever marked process is still running when the rig goes is
// killed.
//
// Not thread-safe except where the hub's handlers write (under the rig's
// lock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"
#include "support/update_signer.h"

namespace tessel::testing {

// One request as it reached the hub, with the time it arrived.
struct SeenRequest {
  std::chrono::steady_clock::time_point At;
  std::string Path;
  std::string Version;  // "version" of heartbeats and startup reports, "current_version" of update reports
  std::string State;    // "state" of update reports
  std::string Error;    // "error" of update reports
  bool Rollback = false;
};

class SelfUpdateRig {
 public:
  static constexpr const char* kToken = "e2e-update-token-5d1e";
  static constexpr const char* kAgentKey = "e2e-update-key-93ab01";
  static constexpr const char* kFilePath = "/dl/skarvo-tessel-next";
  // KORVA_AGENT_UPDATE_HEALTH_SECONDS of every agent the rig starts.
  static constexpr int kHealthSeconds = 3;

  // Starts the hub and lays out the scratch directory; ok() tells whether
  // both worked (error() says why not).
  SelfUpdateRig();
  ~SelfUpdateRig();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The version the copy reports ("0.0.0-dev" unless the build sets one)
  // and the announced one.
  std::string oldVersion() const;
  static std::string newVersion() { return TESSEL_NEXT_BUILD_VERSION; }

  // What the hub does: announce the update with install now until the
  // first "installing" report arrives; close the connection on the agent's
  // "installing" report without answering while refuseInstalling is set.
  void setRefuseInstalling(bool refuse);
  // Announces (signed, under newVersion()) the file at path instead of
  // skarvo-tessel-next; before startAgent.
  void setPayload(const std::string& path);
  // The SHA-256 of the announced file (lower-case hexadecimal).
  std::string payloadDigest() const;
  // Called on a hub thread with each update report as it arrives, before
  // the hub answers it: the sender waits meanwhile. What the hook changes
  // (setHubDown) counts from the next request on.
  void setReportHook(std::function<void(const SeenRequest&)> hook);
  // How the hub takes the heartbeats of newVersion() (other versions and
  // other requests as usual): answered (the default), refused with "400 Bad
  // Request", or dropped (the connection closed without an answer).
  enum class NewVersionHeartbeats { kAnswered, kRefused, kDropped };
  void setNewVersionHeartbeats(NewVersionHeartbeats how);
  // While set, the hub takes every request down and closes the connection
  // without an answer, as a hub that is down for everyone.
  void setHubDown(bool down);

  // Starts bin/skarvo-tessel with args and the rig's environment plus
  // extraEnv ("NAME=value", replacing the rig's own; a bare "NAME" leaves the
  // variable out altogether); with a launcher, the
  // launcher's command line runs with the agent's after it (and the same
  // environment), to exec it in the end.
  void startAgent(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                  const std::vector<std::string>& launcher = {});
  // The environment startAgent gives the agent with extraEnv: for what starts
  // an agent on the rig's behalf (a service manager's stand-in).
  std::vector<std::string> agentEnvironment(const std::vector<std::string>& extraEnv = {}) const;
  ChildProcess& agent() { return *agent_; }

  // Waits (up to timeout) until the hub has seen a request for which pred
  // holds; false when the time passes first.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      for (const SeenRequest& r : seen()) {
        if (pred(r)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  bool waitForHeartbeat(const std::string& version, std::chrono::milliseconds timeout);
  bool waitForReport(const std::string& state, std::chrono::milliseconds timeout);
  // The same for a report of the update helper (the only sender of
  // "rollback_available": true).
  bool waitForHelperReport(const std::string& state, std::chrono::milliseconds timeout);

  std::vector<SeenRequest> seen() const;
  // "state" of each update report in arrival order, a report sent again on a
  // fresh connection counted once, and the "idle" reports of an agent that
  // has nothing to install left out (a restarted agent sends one at any
  // point of the helper's watch).
  std::vector<std::string> reportStates() const;
  // The update reports themselves, the same way.
  std::vector<SeenRequest> reports() const;

  // Process ids started by the update (the helper first, then what the
  // helper started), from the "started pid=" lines of the diagnostic log.
  std::vector<pid_t> startedPids() const;
  // Waits for a child of ours (an adopted orphan included) to end: its exit
  // status (128 + signal when killed); nullopt after timeout, or at once when
  // pid is gone without having been our child.
  static std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds timeout);
  // From now until the rig goes, reaps (every 50 ms) the zombies of the
  // orphans we adopted that were members of a process group led by a
  // process the update started, other than those processes themselves: the
  // leftovers of a stand-in build, which init would reap at once. Left as
  // zombies they would keep the group alive to whoever waits for it to end.
  void reapOrphansOfStartedGroups();
  // Running processes that carry this rig's mark.
  std::vector<pid_t> markedProcesses() const;
  // Sends SIGTERM to every marked process and waits for them to end (up to
  // timeout, then SIGKILL); their statuses when they were our children.
  std::vector<int> stopMarkedProcesses(std::chrono::milliseconds timeout);

  const ScopedTempDir& dir() const { return dir_; }
  std::string target() const { return dir_.file("bin/skarvo-tessel"); }
  std::string staged() const { return target() + ".staged"; }
  std::string backup() const { return target() + ".bak"; }
  std::string tmpDir() const { return dir_.file("tmp"); }
  std::string downloadsDir() const { return dir_.file("tmp/skarvo-tessel-updates"); }
  std::string logPath() const { return dir_.file("state/skarvo-tessel.log"); }
  TestHub& hub() { return *hub_; }
  const std::string& mark() const { return mark_; }

 private:
  bool down() const;
  HubReply heartbeatReply(const HubRequest& request);
  HubReply reportReply(const HubRequest& request);
  // Notes the request and gives what was noted.
  SeenRequest record(const HubRequest& request);

  std::string error_;
  ScopedTempDir dir_;
  std::unique_ptr<TestHub> hub_;
  UpdateSigner signer_;
  std::string mark_;
  std::unique_ptr<ChildProcess> agent_;

  mutable std::mutex mu_;
  std::string payload_;                                                          // GUARDED_BY(mu_)
  std::string digest_;                                                           // GUARDED_BY(mu_)
  std::function<void(const SeenRequest&)> reportHook_;                           // GUARDED_BY(mu_)
  std::vector<SeenRequest> seen_;                                                // GUARDED_BY(mu_)
  bool announcing_ = true;                                                       // GUARDED_BY(mu_)
  bool refuseInstalling_ = false;                                                // GUARDED_BY(mu_)
  NewVersionHeartbeats newVersionHeartbeats_ = NewVersionHeartbeats::kAnswered;  // GUARDED_BY(mu_)
  bool hubDown_ = false;                                                         // GUARDED_BY(mu_)

  std::jthread reaper_;
};

// Lines of the file at path that contain text.
std::vector<std::string> linesWith(const std::string& path, const std::string& text);

// The whole file at path ("" when it cannot be read), read in large blocks:
// fast also for an executable in a sanitizer build, where readWholeFile
// takes seconds.
std::string fileBytes(const std::string& path);

}  // namespace tessel::testing
