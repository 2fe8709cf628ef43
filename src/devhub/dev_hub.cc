/*
 * Plays the hub for agents under development: it answers their requests from its settings and a
 * small table of known agents, and prints one line per request. handle takes the lock and calls
 * answer, which finds the route, checks method, token and body in that order, and then builds the
 * reply. refused prints a line for a request that got no further, and stallFor sets an end time
 * that delays later replies. The public calls share one mutex, which is held while the printer
 * runs, so the printer must not call back into the hub.
 */
#include "devhub/dev_hub.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "devhub/summaries.h"

namespace tessel::devhub {
namespace {

using std::chrono::system_clock;

// The JSON types that checkMembers can demand. kInteger is narrower than kNumber, which takes
// whole and fractional values alike.
enum class Kind { kText, kFlag, kInteger, kNumber, kObject };

// One body member that the hub reads: its path ("cpu/usage_percent"), type
// and whether the body must have it. Parents come before their members.
struct Member {
  std::string_view Path;
  Kind Type;
  bool Required = false;
};

// A member without the true may be absent or null; it then reads as an empty string or false.
constexpr Member kHeartbeatMembers[] = {
    {"agent_key", Kind::kText, true}, {"agent_name", Kind::kText}, {"version", Kind::kText},
    {"platform", Kind::kText},        {"update_now", Kind::kFlag}, {"install_update", Kind::kFlag},
};
constexpr Member kClaimMembers[] = {
    {"agent_key", Kind::kText, true}, {"agent_name", Kind::kText}, {"claim_token", Kind::kText},
    {"platform", Kind::kText},        {"version", Kind::kText},
};
// The order decides which problem is reported. A body with "cpu": 5 stops at "cpu must be an
// object" before cpu/usage_percent is looked up.
constexpr Member kMetricsMembers[] = {
    {"agent_key", Kind::kText, true},
    {"captured_at", Kind::kText},
    {"cpu", Kind::kObject},
    {"cpu/usage_percent", Kind::kNumber},
    {"memory", Kind::kObject},
    {"memory/total_bytes", Kind::kInteger},
    {"memory/used_bytes", Kind::kInteger},
    {"memory/used_percent", Kind::kNumber},
    {"disk", Kind::kObject},
    {"disk/total_bytes", Kind::kInteger},
    {"disk/used_bytes", Kind::kInteger},
    {"disk/used_percent", Kind::kNumber},
    {"network", Kind::kObject},
    {"network/rx_bytes_per_sec", Kind::kInteger},
    {"network/tx_bytes_per_sec", Kind::kInteger},
    {"host", Kind::kObject},
    {"host/uptime_seconds", Kind::kInteger},
    {"host/booted_at", Kind::kText},
    {"agent", Kind::kObject},
    {"agent/process_cpu_percent", Kind::kNumber},
    {"agent/process_rss_bytes", Kind::kInteger},
    {"agent/consecutive_failures", Kind::kInteger},
    {"agent/queue_depth", Kind::kInteger},
};
constexpr Member kStartupMembers[] = {
    {"agent_key", Kind::kText, true}, {"invoked_by", Kind::kText}, {"platform", Kind::kText},
    {"reported_at", Kind::kText},     {"version", Kind::kText},
};
constexpr Member kExitMembers[] = {
    {"agent_key", Kind::kText, true},
    {"reason", Kind::kText},
    {"reported_at", Kind::kText},
};
constexpr Member kUpdateStatusMembers[] = {
    {"agent_key", Kind::kText, true},     {"state", Kind::kText, true}, {"current_version", Kind::kText},
    {"target_version", Kind::kText},      {"attempt", Kind::kInteger},  {"rollback_available", Kind::kFlag},
    {"progress_percent", Kind::kInteger}, {"error", Kind::kText},       {"reported_at", Kind::kText},
};

enum class Endpoint { kHeartbeat, kClaim, kMetrics, kStartup, kExit, kUpdateStatus, kSink };

// Ties a request path to the name printed for it, the branch in DevHub::answer and the members its
// body is checked against. The span refers to the constant tables above, which live as long as the
// program.
struct Route {
  std::string_view Path;
  std::string_view Name;
  Endpoint Which;
  std::span<const Member> Members;
};

constexpr Route kRoutes[] = {
    {"/api/report", "heartbeat", Endpoint::kHeartbeat, kHeartbeatMembers},
    {"/api/tessel/claim", "claim", Endpoint::kClaim, kClaimMembers},
    {"/api/report/metrics", "metrics", Endpoint::kMetrics, kMetricsMembers},
    {"/api/report/startup", "startup", Endpoint::kStartup, kStartupMembers},
    {"/api/report/exit", "exit", Endpoint::kExit, kExitMembers},
    {"/api/report/update-status", "update-status", Endpoint::kUpdateStatus, kUpdateStatusMembers},
    {"/api/sink", "sink", Endpoint::kSink, {}},
};

// Compares the whole path exactly, so "/api/report/" does not find "/api/report". The result
// points into kRoutes and stays valid; it is null for an unknown path.
const Route* findRoute(std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.Path == path) return &r;
  }
  return nullptr;
}

bool hasKind(const OrderedJson& v, Kind kind) {
  switch (kind) {
    case Kind::kText:
      return v.is_string();
    case Kind::kFlag:
      return v.is_boolean();
    case Kind::kInteger:
      // Goes by how the number was written: 5 is an integer, while 5.0 is parsed as floating point
      // and does not pass.
      return v.is_number_integer();
    case Kind::kNumber:
      return v.is_number();
    case Kind::kObject:
      return v.is_object();
  }
  return false;
}

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "a string";
    case Kind::kFlag:
      return "true or false";
    case Kind::kInteger:
      return "an integer";
    case Kind::kNumber:
      return "a number";
    case Kind::kObject:
      return "an object";
  }
  return "";
}

// Why the body does not fit the members, or empty when it does.
std::string checkMembers(const OrderedJson& body, std::span<const Member> members) {
  if (!body.is_object()) return "body is not a JSON object";
  for (const Member& m : members) {
    const OrderedJson* v = bodyMember(body, m.Path);
    // An explicit null counts as absent, so an optional member may be sent as null whatever its
    // type.
    if (v == nullptr || v->is_null()) {
      if (m.Required) return std::string(m.Path) + " is missing";
      continue;
    }
    if (!hasKind(*v, m.Type)) return std::string(m.Path) + " must be " + std::string(kindName(m.Type));
    // hasKind has just shown that the value is a string, which get_ref needs. A required text of
    // blanks alone is refused like an empty one, so an agent_key that passes has some content.
    if (m.Required && m.Type == Kind::kText && isBlank(v->get_ref<const std::string&>())) {
      return std::string(m.Path) + " is empty";
    }
  }
  return "";
}

// Gives "" for a missing member and for one of another type. That lets answer use it on a body
// that has failed checkMembers, to label the printed line.
std::string text(const OrderedJson& body, std::string_view path) {
  const OrderedJson* v = bodyMember(body, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

bool flag(const OrderedJson& body, std::string_view path) {
  const OrderedJson* v = bodyMember(body, path);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The non-empty words, separated by single spaces.
std::string words(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    // The separator goes before each word but the first, so skipped parts leave no double spaces:
    // "v1.2", "" and "agent_id=3" give "v1.2 agent_id=3".
    if (!p.empty()) out += (out.empty() ? "" : " ") + p;
  }
  return out;
}

// When the body cannot be encoded, the reply becomes a fixed error text with status 500, whatever
// status was asked for.
HubReply jsonReply(const Json& body, int status = 200) {
  Result<std::string> encoded = encodeJSON(body);
  return HubReply::json(encoded ? *encoded : R"({"error":"internal error"})", encoded ? status : 500);
}

HubReply errorReply(int status, const std::string& why) { return jsonReply(Json{{"error", why}}, status); }

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the bytes differ, unlike that of ==.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What the hub keeps of an agent key: its SHA-256 digest, 32 bytes however
// long the key.
std::string keyDigest(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    // Without a digest the key itself stands in, cut: still bounded.
    return "key:" + std::string(key.substr(0, 64));
  }
  // These are raw bytes rather than hex and may include zeros, so the length is passed explicitly.
  // The result serves as a map key and for comparison, not for printing.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

// Builds a code of "lc_" and 24 random characters, 27 in all, from OpenSSL's random generator. One
// byte is drawn per attempt, and a rejected byte is simply drawn again.
std::string newLinkCode() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string code = "lc_";
  while (code.size() < 3 + 24) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) continue;
    // Bytes 252 to 255 would map to 0 to 3, giving "a" to "d" eight byte values each where the
    // other characters have seven.
    if (byte >= 252) continue;  // 252 = 7 * 36: keeps every character equally likely
    code += kAlphabet[byte % kAlphabet.size()];
  }
  return code;
}

// What answer hands back to handle: the reply and the parts of the printed line. Agent stays "-"
// when a request is turned away before its body identifies a sender.
struct DevHub::Outcome {
  HubReply Reply;
  std::string Endpoint;
  std::string Agent = "-";
  std::string Details;
};

DevHub::DevHub(DevHubSettings settings, Clock& clock, Printer printer)
    : settings_(std::move(settings)), clock_(clock), printer_(std::move(printer)) {}

// The lock covers the whole answer, so requests are handled one at a time and printed in that
// order.
HubReply DevHub::handle(const HubRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  Outcome outcome = answer(request);
  print(outcome.Reply.Status, outcome.Endpoint, outcome.Agent, outcome.Details);
  if (const auto now = clock_.monotonic(); now < stallEnd_) {
    // Rounded up so that the reply is not released before the stall ends: 0.4 ms left becomes 1
    // ms, not 0. The wait is only recorded in the reply, so the mutex is not held for its length,
    // and the line above is printed at once.
    outcome.Reply.Delay = std::chrono::ceil<std::chrono::milliseconds>(stallEnd_ - now);
  }
  return std::move(outcome.Reply);
}

// A new call replaces the earlier end time, even with a sooner one. Waiting is measured on the
// monotonic clock, so a change of the system time does not stretch or cut the stall; the wall
// clock is used just for the printed text.
void DevHub::stallFor(std::chrono::milliseconds length) {
  std::lock_guard<std::mutex> lock(mu_);
  stallEnd_ = clock_.monotonic() + length;
  const auto end = std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_.now() + length);
  printer_("[" + localClockText(clock_.now()) + "] hub stalls: every request is held until " + localClockText(end) +
           " and then answered");
}

void DevHub::refused(const HubRefusal& refusal) {
  std::lock_guard<std::mutex> lock(mu_);
  const Route* route = findRoute(refusal.Path);
  // A known path is printed under its short name, so a refused request lines up with answered
  // ones. A refusal without a path shows "-".
  std::string endpoint = route != nullptr       ? std::string(route->Name)
                         : refusal.Path.empty() ? "-"
                                                : cleanAgentText(refusal.Path);
  std::string why = refusal.Why;
  // Status 0 marks a refusal without an HTTP status; print shows it as "---".
  if (refusal.Status == 0) why += " (is the agent's KORVA_AGENT_CA_CERT_FILE this hub's ca.pem?)";
  print(refusal.Status, endpoint, "-", why);
}

// Each check returns early with both a reply for the agent and Details for the printed line.
// Expects mu_ to be held, since it reads and changes the agent table and the link code's owner.
DevHub::Outcome DevHub::answer(const HubRequest& request) {
  Outcome out;
  const UpdateOffer& offer = settings_.Update;
  // Tested before the routes because the download is no route: it is fetched with GET, needs no
  // bearer token and has no JSON body. The Version test keeps offer.Path from matching when no
  // update is offered.
  if (!offer.Version.empty() && request.Path == offer.Path) return offerFile(request);
  const Route* route = findRoute(request.Path);
  // Set before the early returns below, so their lines also name the endpoint. An unknown path is
  // the client's own text and is cleaned before printing.
  out.Endpoint = route != nullptr ? std::string(route->Name) : cleanAgentText(request.Path);
  if (route == nullptr) {
    out.Details = "no such endpoint";
    out.Reply = errorReply(404, "no such endpoint");
    return out;
  }
  if (request.Method != "POST") {
    out.Details = "method " + cleanAgentText(request.Method) + " is not allowed";
    out.Reply = errorReply(405, "only POST is allowed");
    out.Reply.Headers.emplace_back("Allow", "POST");
    return out;
  }
  // An empty Token setting turns the check off.
  if (!settings_.Token.empty()) {
    std::optional<std::string> authorization = request.header("Authorization");
    // given and presented are views into this string, so it has to outlive them.
    std::string_view given = authorization ? std::string_view(*authorization) : std::string_view();
    size_t space = given.find(' ');
    bool bearer = equalFoldASCII(given.substr(0, space), "Bearer");
    // For "Bearer abc" the space is at 6, the scheme is "Bearer" and presented is "abc". Without a
    // space, npos + 1 would wrap to 0 and offer the whole header as the token, hence the separate
    // case.
    std::string_view presented = space == std::string_view::npos ? std::string_view() : given.substr(space + 1);
    if (!bearer || !sameSecret(presented, settings_.Token)) {
      // The printed line tells the three causes apart, while the reply words them all the same.
      out.Details = !authorization ? "no Authorization header" : bearer ? "wrong bearer token" : "not a bearer token";
      out.Reply = errorReply(401, "missing or wrong bearer token");
      out.Reply.Headers.emplace_back("WWW-Authenticate", "Bearer");
      return out;
    }
  }
  Result<OrderedJson> parsed = parseJSON(request.Body, JsonDocument::kWhole);
  if (!parsed) {
    out.Details = "body is not JSON";
    out.Reply = errorReply(400, "body is not JSON");
    return out;
  }
  const OrderedJson& body = *parsed;
  // Answered before checkMembers, which would refuse a body that is not an object; here any JSON
  // value will do. The body [1,2,3] is printed as "array of 3, 7 bytes".
  if (route->Which == Endpoint::kSink) {
    out.Details = std::string(body.type_name()) + (body.is_structured() ? " of " + std::to_string(body.size()) : "") +
                  ", " + std::to_string(request.Body.size()) + " bytes";
    out.Reply = jsonReply(Json{{"ok", true}});
    return out;
  }
  if (std::string problem = checkMembers(body, route->Members); !problem.empty()) {
    // agent_key or agent_name may be the very member that failed, so the label falls back to
    // whatever is usable.
    if (body.is_object()) out.Agent = agentLabel(text(body, "agent_key"), text(body, "agent_name"));
    out.Details = problem;
    out.Reply = errorReply(400, problem);
    return out;
  }

  // The members in the route's table now have the right type or are absent, and agent_key is not
  // blank.
  const std::string key = text(body, "agent_key");
  const std::string name = text(body, "agent_name");
  std::string version = cleanAgentText(text(body, "version"));
  // The prefix is added only to a real version, so that words can drop an empty one.
  if (!version.empty()) version = "v" + version;
  // Finds the agent by its key digest or adds it, and marks it as the latest seen. Only heartbeats
  // and accepted claims call this, so other reports neither add an agent nor protect one from
  // removal.
  auto addAgent = [&] {
    const std::string digest = keyDigest(key);
    auto it = agents_.find(digest);
    if (it == agents_.end()) {
      // Room is made before the insertion, so the table does not grow past kMaxKeptAgents. The
      // agent with the lowest Seen goes; if it returns, it gets a new id, because lastId_ only
      // counts up.
      if (agents_.size() >= kMaxKeptAgents) {
        auto oldest = std::min_element(agents_.begin(), agents_.end(),
                                       [](const auto& a, const auto& b) { return a.second.Seen < b.second.Seen; });
        agents_.erase(oldest);
      }
      it = agents_.emplace(digest, Agent{++lastId_, "", 0}).first;
    }
    // A running count, not a time, so no two agents share a value and the least recent one is
    // unambiguous.
    it->second.Seen = ++requests_;
    // A request without a name leaves the name learned earlier in place.
    if (!isBlank(name)) it->second.Name = cleanAgentText(trimSpace(name));
    return it;
  };

  switch (route->Which) {
    case Endpoint::kHeartbeat: {
      auto agent = addAgent();
      out.Details =
          words({version, cleanAgentText(text(body, "platform")), "agent_id=" + std::to_string(agent->second.Id)});
      if (flag(body, "update_now")) out.Details += " update_now";
      if (flag(body, "install_update")) out.Details += " install_update";
      Json config = {{"check_interval_seconds", settings_.CheckIntervalSeconds},
                     {"metrics_interval_seconds", settings_.MetricsIntervalSeconds}};
      // Optional settings are left out of the reply when empty, not sent as empty strings.
      if (!settings_.Message.empty()) config["message"] = settings_.Message;
      if (!settings_.HubURL.empty()) config["hub_url"] = settings_.HubURL;
      Json reply = {{"status", "ok"},
                    {"agent_id", agent->second.Id},
                    {"received_at", formatRFC3339UTC(clock_.now())},
                    {"config", std::move(config)}};
      // Exact text, as the agent compares: only an agent already running the
      // offered version is left alone.
      if (!offer.Version.empty() && text(body, "version") != offer.Version) {
        Json update = {{"available", true},
                       {"latest_version", offer.Version},
                       {"download_url", offer.DownloadURL},
                       {"sha256", offer.SHA256},
                       {"install_now", offer.InstallNow}};
        if (!offer.Signature.empty()) update["signature"] = offer.Signature;
        reply["update"] = std::move(update);
        out.Details += " offered v" + cleanAgentText(offer.Version) + (offer.InstallNow ? " (install now)" : "");
      }
      out.Reply = jsonReply(reply);
      break;
    }
    case Endpoint::kClaim: {
      const std::string code = text(body, "claim_token");
      std::string refusal;
      // The checks run from the code itself to its owner, so "already used" is reported only to an
      // agent that presents the right code. With no LinkCode set, every code is refused.
      if (isBlank(code)) {
        refusal = "no link code given";
      } else if (settings_.LinkCode.empty() || !sameSecret(code, settings_.LinkCode)) {
        refusal = "unknown link code";
      } else if (!linkCodeOwner_.empty() && linkCodeOwner_ != keyDigest(key)) {
        refusal = "link code already used by another agent";
      }
      // Leaves before addAgent, so a refused claim does not take a place in the table.
      if (!refusal.empty()) {
        out.Details = words({version, "link code refused: " + refusal});
        out.Reply = jsonReply(Json{{"ok", false}, {"status", "rejected"}, {"error", refusal}}, 409);
        break;
      }
      addAgent();
      // Must be read before the owner is set on the next line, or each claim would count as a
      // relink. The owner is kept apart from agents_, so the code stays bound to its agent even
      // after that agent is dropped from the table.
      bool relinked = !linkCodeOwner_.empty();
      linkCodeOwner_ = keyDigest(key);
      out.Details = words({version, relinked ? "link code accepted (relinked)" : "link code accepted"});
      out.Reply = jsonReply(Json{{"ok", true},
                                 {"status", "linked"},
                                 {"organization", settings_.Organization},
                                 {"location", settings_.Location},
                                 {"relinked", relinked},
                                 {"config", {{"message", "linked by the development hub"}}}});
      break;
    }
    case Endpoint::kMetrics:
      out.Details = metricsText(body);
      out.Reply = jsonReply(Json{{"ok", true}});
      break;
    case Endpoint::kStartup:
      out.Details = words(
          {version, cleanAgentText(text(body, "platform")), "invoked_by=" + cleanAgentText(text(body, "invoked_by"))});
      out.Reply = jsonReply(Json{{"ok", true}});
      break;
    case Endpoint::kExit:
      out.Details = "reason " + cleanAgentText(text(body, "reason"));
      out.Reply = jsonReply(Json{{"ok", true}});
      break;
    case Endpoint::kUpdateStatus: {
      out.Details = cleanAgentText(text(body, "state"));
      std::string current = cleanAgentText(text(body, "current_version"));
      std::string target = cleanAgentText(text(body, "target_version"));
      // Each part appears only when it was sent. State "done" with current 1.2 and target 1.3
      // prints "done v1.2 -> v1.3".
      if (!current.empty()) out.Details += " v" + current;
      if (!target.empty()) out.Details += " -> v" + target;
      if (auto progress = bodyNumber(body, "progress_percent")) out.Details += " " + percentText(*progress, 0);
      if (flag(body, "rollback_available")) out.Details += " rollback available";
      if (std::string error = text(body, "error"); !isBlank(error)) out.Details += " error: " + cleanAgentText(error);
      out.Reply = jsonReply(Json{{"ok", true}});
      break;
    }
    case Endpoint::kSink:
      break;  // answered above
  }
  // Runs after the switch so that an agent just added is found there. A later report without
  // agent_name still shows the name kept from a heartbeat or claim.
  out.Agent = agentLabel(key, name);
  return out;
}

// Answers a request for the offered update file. Only the file's path goes into the reply, so its
// contents are not read while the mutex is held.
DevHub::Outcome DevHub::offerFile(const HubRequest& request) {
  const UpdateOffer& offer = settings_.Update;
  Outcome out;
  out.Endpoint = "download";
  // Prints the last path component alone: "/srv/agent.bin" gives "agent.bin". Without a slash,
  // npos + 1 wraps to 0 and the whole string is kept.
  std::string name = cleanAgentText(offer.File.substr(offer.File.find_last_of('/') + 1));
  if (request.Method != "GET") {
    out.Details = "method " + cleanAgentText(request.Method) + " is not allowed";
    out.Reply = errorReply(405, "only GET is allowed");
    out.Reply.Headers.emplace_back("Allow", "GET");
    return out;
  }
  struct stat st {};
  // Checked on each request, since the file can be removed or replaced while the hub runs. stat
  // follows links, so a link to a regular file is accepted, but a directory is not.
  if (::stat(offer.File.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.Details = name + " is gone";
    out.Reply = errorReply(404, "update file is gone");
    return out;
  }
  out.Details = name + " " + bytesText(static_cast<double>(st.st_size));
  out.Reply.Headers = {{"Content-Type", "application/octet-stream"}};
  out.Reply.BodyFile = offer.File;
  return out;
}

// Prefers the name in the request, then the name kept for this key, then the start of the key. It
// only looks the agent up and does not add it or change Seen. The caller must hold mu_.
std::string DevHub::agentLabel(const std::string& key, const std::string& name) {
  if (!isBlank(name)) return cleanAgentText(trimSpace(name));
  if (auto it = agents_.find(keyDigest(key)); it != agents_.end() && !it->second.Name.empty()) {
    return it->second.Name;
  }
  if (isBlank(key)) return "-";
  // Of a key longer than 12 bytes only the first 12 are printed, enough to tell agents apart
  // without showing the full key.
  return "key " + cleanAgentText(key.size() > 12 ? key.substr(0, 12) + "…" : key);
}

size_t DevHub::keptAgents() {
  std::lock_guard<std::mutex> lock(mu_);
  return agents_.size();
}

// Adds up the text kept per agent and for the link code's owner, not the map's own overhead. One
// agent with a 5-byte name that has claimed the code counts 32 + 32 + 5 = 69 bytes.
size_t DevHub::keptBytes() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t bytes = linkCodeOwner_.size();
  for (const auto& [digest, agent] : agents_) bytes += digest.size() + agent.Name.size();
  return bytes;
}

// Takes no lock itself; its callers already hold mu_, and locking again would deadlock.
void DevHub::print(int status, std::string_view endpoint, std::string_view agent, std::string_view details) {
  std::string line =
      "[" + localClockText(clock_.now()) + "] hub " + (status == 0 ? "---" : std::to_string(status)) + " ";
  line.append(endpoint);
  // 13 is the length of "update-status", the longest route name, so the agent column lines up:
  // "claim" gets 8 spaces. A longer unknown path is printed in full and shifts its line.
  if (endpoint.size() < 13) line.append(13 - endpoint.size(), ' ');
  line.append(" ").append(agent).append(" ").append(details);
  printer_(line);
}

}  // namespace tessel::devhub
