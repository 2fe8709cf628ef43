/*
 * Tests the agent's status object in two ways: single-threaded tables of setter calls compared
 * against a full expected snapshot, and a writer thread racing a reader to show that each setter's
 * change appears as a whole. The expected side starts from a default snapshot with name and
 * version filled in, so a row states only what differs from a fresh state.
 */
#include "runner/runtime_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace tessel {
namespace {

using std::chrono::system_clock;

// A fixed time instead of the current one, so LastHeartbeat can be compared exactly.
const system_clock::time_point kT1{std::chrono::seconds(1740830405)};

// Compares field by field so that a failure names the field, and the trace adds the row it belongs
// to. A field added to runtimeSnapshot must be added here too, or the table will not notice
// changes to it.
void expectSnapshot(const runtimeSnapshot& got, const runtimeSnapshot& want, const std::string& row) {
  SCOPED_TRACE(row);
  EXPECT_EQ(got.AgentName, want.AgentName);
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.Online, want.Online);
  EXPECT_EQ(got.Claimed, want.Claimed);
  EXPECT_EQ(got.NeedsLinkCode, want.NeedsLinkCode);
  EXPECT_EQ(got.LastHeartbeat, want.LastHeartbeat);
  EXPECT_EQ(got.LastError, want.LastError);
  EXPECT_EQ(got.UpdateAvailable, want.UpdateAvailable);
  EXPECT_EQ(got.UpdateVersion, want.UpdateVersion);
  EXPECT_EQ(got.UpdateState, want.UpdateState);
}

// Each row runs its setters on a fresh state and compares the whole snapshot,
// so a setter that touches a field it should leave alone is caught too.
TEST(RuntimeStateTest, SettersChangeExactlyTheirFields) {
  using Step = std::function<void(agentRuntimeState&)>;
  // Steps run in order on one state. The want function edits the expected snapshot and leaves
  // unmentioned fields at their fresh values, which is how a row asserts that they did not change.
  struct Row {
    std::string name;
    std::vector<Step> steps;
    std::function<void(runtimeSnapshot&)> want;  // applied to the fresh snapshot
  };
  const Step success = [](agentRuntimeState& s) { s.setHeartbeatSuccess(kT1); };
  const Step claimed = [](agentRuntimeState& s) { s.setClaimed(); };
  const Step needsCode = [](agentRuntimeState& s) { s.setNeedsLinkCode(); };
  // The text is captured by value because the returned step runs later, after this call's argument
  // is gone.
  auto failure = [](std::string text) {
    return Step([text](agentRuntimeState& s) { s.setHeartbeatFailure(newError(text)); });
  };
  auto update = [](bool available, std::string version, std::string word) {
    return Step([=](agentRuntimeState& s) { s.setUpdate(available, version, word); });
  };
  // The order of steps carries the meaning: "needs link code" goes through claimed and online
  // first, so the false values it expects are real changes rather than defaults. The trimming row
  // uses a no-break space before "queued" to show that more than ASCII white space is removed.
  const std::vector<Row> rows = {
      {"fresh state", {}, [](runtimeSnapshot&) {}},
      {"success after failure clears the error",
       {failure("dial tcp: refused"), success},
       [](runtimeSnapshot& w) {
         w.Online = true;
         w.LastHeartbeat = kT1;
       }},
      {"failure keeps claim and last heartbeat",
       {claimed, success, failure("timeout")},
       [](runtimeSnapshot& w) {
         w.Claimed = true;
         w.LastHeartbeat = kT1;
         w.LastError = "timeout";
       }},
      {"failure without an error keeps the previous text",
       {failure("first"), [](agentRuntimeState& s) { s.setHeartbeatFailure(Error()); }},
       [](runtimeSnapshot& w) { w.LastError = "first"; }},
      {"needs link code after success turns offline and unclaimed",
       {claimed, success, needsCode},
       [](runtimeSnapshot& w) {
         w.NeedsLinkCode = true;
         w.LastHeartbeat = kT1;
       }},
      {"claimed clears needs link code but does not go online",
       {needsCode, claimed},
       [](runtimeSnapshot& w) { w.Claimed = true; }},
      {"update fields are trimmed",
       {update(true, " \t1.4.0\n", "\u00a0queued ")},
       [](runtimeSnapshot& w) {
         w.UpdateAvailable = true;
         w.UpdateVersion = "1.4.0";
         w.UpdateState = "queued";
       }},
      {"idle after an announcement clears version and flag",
       {update(true, "1.4.0", "queued"), update(false, "", "idle")},
       [](runtimeSnapshot& w) { w.UpdateState = "idle"; }},
  };
  for (const Row& row : rows) {
    // A new state for each row keeps one row's setters from leaking into the next.
    agentRuntimeState state("edge-01", "1.2.3");
    for (const Step& step : row.steps) step(state);
    runtimeSnapshot want;
    want.AgentName = "edge-01";
    want.Version = "1.2.3";
    row.want(want);
    expectSnapshot(state.Snapshot(), want, row.name);
  }
}

// Guards against a setter split over two lock sections: readers must never
// see half of one setter's change.
TEST(RuntimeStateTest, SnapshotNeverShowsHalfAChange) {
  agentRuntimeState state("n", "v");
  // A fresh state is offline with an empty error, which would break the rule checked below that
  // Online is true exactly when LastError is empty.
  state.setHeartbeatFailure(newError("down"));  // start where the invariants already hold
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each call flips what the one before it set, so the values keep changing while the reader
    // copies them. The heartbeat and update pairs use separate fields, so each rule holds between
    // any two calls.
    for (int i = 0; i < 2000; ++i) {
      state.setHeartbeatSuccess(kT1);
      state.setHeartbeatFailure(newError("down"));
      state.setUpdate(true, "2.0.0", "queued");
      state.setUpdate(false, "", "idle");
    }
    done = true;
  });
  // A plain int is enough, because only the reading thread touches it.
  int torn = 0;
  while (!done) {
    runtimeSnapshot s = state.Snapshot();
    if (s.Online != s.LastError.empty()) ++torn;
    // True goes with "2.0.0" and false with an empty version. Seeing true with an empty version,
    // for example, would mean the flag and the text were published separately.
    if (s.UpdateAvailable != (s.UpdateVersion == "2.0.0")) ++torn;
    if (s.UpdateAvailable != (s.UpdateState == "queued") && !s.UpdateState.empty()) ++torn;
  }
  // The writer uses state and done by reference, so it must finish before they go out of scope;
  // destroying an unjoined thread would also end the program.
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tessel
