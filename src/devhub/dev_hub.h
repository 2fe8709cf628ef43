// The development hub's answers: what a hub says to each report an agent
// sends, enough for an agent to run against it on the developer's own
// machine. It serves these paths, all POST with a JSON object body:
//   /api/report                heartbeat: a reply with an agent id per agent
//                              key, "status" "ok" and the configured
//                              intervals, message and hub URL;
//   /api/tessel/claim          claim: accepted for the link code this hub
//                              issued, refused with 409 and an "error" text
//                              for any other;
//   /api/report/metrics, /api/report/startup, /api/report/exit and
//   /api/report/update-status  accepted and shown;
//   /api/sink                  any JSON body, object or array, accepted and
//                              shown by its size alone: where another
//                              program's reports go when it is measured
//                              beside the agent against this hub.
// When an update is offered (DevHubSettings::Update), each heartbeat reply to
// an agent whose "version" is not exactly the offered one carries the
// "update" member announcing it: "available" true, "latest_version",
// "download_url", "sha256", "signature" (for a signed update) and
// "install_now". An agent that runs the offered version is told nothing, so
// it does not install itself again. The offer's file is served whole to a
// GET of its path (UpdateOffer::Path), streamed from disk as it is then; the
// bearer token is not asked for there, since agents download without it.
// When a token is configured, a request without "Authorization: Bearer
// <token>" gets 401. A body that is not JSON, or (but at /api/sink) not a
// JSON object or with members of the wrong types, gets 400; other paths 404,
// other methods 405.
//
// Every request, answered or not, makes one line through the printer: the
// local time, the status sent, the endpoint, the agent's name, and the
// essentials of the body (version, state words, the metrics figures). Agent
// texts are cleaned of control characters first. The bearer token and link
// codes are never printed.
//
// A stall (stallFor) holds every request that arrives before its end until
// that end, so that all of them are answered together, as by a hub that
// stalled and came back; its start is printed as a line of its own.
//
// What the hub remembers of agents is bounded, whatever they send: at most
// kMaxKeptAgents of them (the one heard from least recently is forgotten
// first, and gets a new id when it comes back), each by the SHA-256 digest of
// its key and its name as shown (cleaned and cut).
//
// Thread safety: handle(), refused() and stallFor() may run on several threads at once;
// the agents' table and the printer are used under one lock, so lines never
// interleave. The clock and the printer must outlive the hub.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/os.h"
#include "devhub/http_server.h"
#include "devhub/update_signing.h"

namespace tessel::devhub {

struct DevHubSettings {
  std::string Token;                    // empty: requests are not checked
  int64_t CheckIntervalSeconds = 10;    // "check_interval_seconds" of every heartbeat reply
  int64_t MetricsIntervalSeconds = 60;  // "metrics_interval_seconds"
  std::string Message;                  // "message"; left out when empty
  std::string HubURL;                   // "hub_url"; left out when empty
  std::string LinkCode;                 // the link code this hub issued
  std::string Organization = "Development";
  std::string Location = "This machine";
  UpdateOffer Update;  // no update is announced when its Version is empty
};

// The most agents the hub remembers at once.
inline constexpr size_t kMaxKeptAgents = 1024;

// "lc_" followed by 24 random lower-case letters and digits.
std::string newLinkCode();

class DevHub {
 public:
  using Printer = std::function<void(const std::string& line)>;

  DevHub(DevHubSettings settings, Clock& clock, Printer printer);

  // The server's handler.
  HubReply handle(const HubRequest& request);
  // Prints the line for a request the server answered by itself.
  void refused(const HubRefusal& refusal);
  // From now on, for `length`, each request is answered at the stall's end
  // (HubReply::Delay); a stall during a stall starts afresh.
  void stallFor(std::chrono::milliseconds length);

  // How many agents the hub remembers now, and the bytes of text it keeps
  // for them (digests and names).
  size_t keptAgents();
  size_t keptBytes();

 private:
  struct Agent {
    int64_t Id = 0;
    std::string Name;   // as shown: cleaned and cut
    uint64_t Seen = 0;  // when it was last heard from, in requests
  };
  struct Outcome;

  Outcome answer(const HubRequest& request);
  Outcome offerFile(const HubRequest& request);
  std::string agentLabel(const std::string& key, const std::string& name);                              // needs mu_
  void print(int status, std::string_view endpoint, std::string_view agent, std::string_view details);  // needs mu_

  const DevHubSettings settings_;
  Clock& clock_;
  Printer printer_;
  std::mutex mu_;
  std::map<std::string, Agent, std::less<>> agents_;  // GUARDED_BY(mu_), by the digest of the agent key
  int64_t lastId_ = 0;                                // GUARDED_BY(mu_)
  uint64_t requests_ = 0;                             // GUARDED_BY(mu_)
  std::string linkCodeOwner_;                         // GUARDED_BY(mu_): digest of the key that claimed the code
  std::chrono::steady_clock::time_point stallEnd_;    // GUARDED_BY(mu_): requests before it wait for it
};

}  // namespace tessel::devhub
