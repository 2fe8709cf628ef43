#include "runner/report_response.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_members.h"
#include "base/text.h"

namespace tessel {
namespace {

// An array of texts replaces the list; a null item reads as an empty text,
// anything else that is not a text makes the array the wrong type.
bool applyTextList(const OrderedJson& value, std::vector<std::string>* out) {
  if (!value.is_array()) return false;
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const OrderedJson& item : value) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return false;
    }
  }
  *out = std::move(items);
  return true;
}

// A nested object, decoded onto the same record each time it appears; a
// wrong member inside it fails or is skipped like one outside it.
template <class Record, size_t N>
bool applyObject(const OrderedJson& value, WrongType mode, const JsonMember<Record> (&members)[N], Record& out) {
  return value.is_object() && !decodeJsonMembers(value, mode, members, out);
}

using U = ReportUpdate;
constexpr JsonMember<U> kUpdateMembers[] = {
    {"available", [](U& u, const OrderedJson& v, WrongType) { return jsonFlag(v, &u.Available); }},
    {"install_now", [](U& u, const OrderedJson& v, WrongType) { return jsonFlag(v, &u.InstallNow); }},
    {"latest_version", [](U& u, const OrderedJson& v, WrongType) { return jsonText(v, &u.LatestVersion); }},
    {"download_url", [](U& u, const OrderedJson& v, WrongType) { return jsonText(v, &u.DownloadURL); }},
    {"manifest_url", [](U& u, const OrderedJson& v, WrongType) { return jsonText(v, &u.ManifestURL); }},
    {"sha256", [](U& u, const OrderedJson& v, WrongType) { return jsonText(v, &u.SHA256); }},
    {"signature", [](U& u, const OrderedJson& v, WrongType) { return jsonText(v, &u.Signature); }},
    {"channel", [](U& u, const OrderedJson& v, WrongType) { return jsonText(v, &u.Channel); }},
    {"mandatory", [](U& u, const OrderedJson& v, WrongType) { return jsonFlag(v, &u.Mandatory); }},
    {"min_supported_version",
     [](U& u, const OrderedJson& v, WrongType) { return jsonText(v, &u.MinSupportedVersion); }},
};

using F = ReportFeatures;
constexpr JsonMember<F> kFeatureMembers[] = {
    {"remote_update", [](F& f, const OrderedJson& v, WrongType) { return jsonFlag(v, &f.RemoteUpdate); }},
};

using P = ReportUpdatePolicy;
constexpr JsonMember<P> kPolicyMembers[] = {
    {"channel", [](P& p, const OrderedJson& v, WrongType) { return jsonText(v, &p.Channel); }},
    {"target_version", [](P& p, const OrderedJson& v, WrongType) { return jsonText(v, &p.TargetVersion); }},
    {"mandatory", [](P& p, const OrderedJson& v, WrongType) { return jsonFlag(v, &p.Mandatory); }},
    {"manifest_url", [](P& p, const OrderedJson& v, WrongType) { return jsonText(v, &p.ManifestURL); }},
    {"min_supported_version",
     [](P& p, const OrderedJson& v, WrongType) { return jsonText(v, &p.MinSupportedVersion); }},
};

using C = ReportConfig;
constexpr JsonMember<C> kConfigMembers[] = {
    {"check_interval_seconds",
     [](C& c, const OrderedJson& v, WrongType) { return jsonInt64(v, &c.CheckIntervalSeconds); }},
    {"metrics_interval_seconds",
     [](C& c, const OrderedJson& v, WrongType) { return jsonInt64(v, &c.MetricsIntervalSeconds); }},
    {"services_to_monitor",
     [](C& c, const OrderedJson& v, WrongType) { return applyTextList(v, &c.ServicesToMonitor); }},
    {"message", [](C& c, const OrderedJson& v, WrongType) { return jsonText(v, &c.Message); }},
    {"hub_url", [](C& c, const OrderedJson& v, WrongType) { return jsonText(v, &c.HubURL); }},
    {"features_enabled",
     [](C& c, const OrderedJson& v, WrongType m) { return applyObject(v, m, kFeatureMembers, c.FeaturesEnabled); }},
    {"update_policy",
     [](C& c, const OrderedJson& v, WrongType m) { return applyObject(v, m, kPolicyMembers, c.UpdatePolicy); }},
};

using R = ReportResponse;
constexpr JsonMember<R> kReplyMembers[] = {
    {"status", [](R& r, const OrderedJson& v, WrongType) { return jsonText(v, &r.Status); }},
    {"agent_id", [](R& r, const OrderedJson& v, WrongType) { return jsonInt64(v, &r.AgentID); }},
    {"received_at", [](R& r, const OrderedJson& v, WrongType) { return jsonText(v, &r.ReceivedAt); }},
    {"update", [](R& r, const OrderedJson& v, WrongType m) { return applyObject(v, m, kUpdateMembers, r.Update); }},
    {"config", [](R& r, const OrderedJson& v, WrongType m) { return applyObject(v, m, kConfigMembers, r.Config); }},
};

// Decodes a plain reply as it is read, without building the document: the
// same record as the members applied to the parsed document, as long as
// nothing in the reply could make the two differ. It gives up (and the
// document is parsed as before) at a reply that is not an object, a name
// given twice in one object (the document keeps only its last value), a
// member of the wrong type (the document's error), nesting or an object
// beyond the parser's bounds, and whatever readPlainJSON gives up at.
class ReplyReader : public PlainJsonEvents {
 public:
  explicit ReplyReader(ReportResponse& out) : out_(out) { frames_.reserve(8); }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(OrderedJson(v)); }
  bool integer(int64_t v) override { return scalar(OrderedJson(v)); }
  bool unsignedInteger(uint64_t v) override { return scalar(OrderedJson(v)); }
  bool text(std::string& v) override { return scalar(OrderedJson(std::move(v))); }

  bool startObject() override {
    if (frames_.empty()) return push(Kind::kReply);
    Frame& top = frames_.back();
    if (top.kind == Kind::kServices) return false;  // an item of the wrong type
    if (top.kind == Kind::kSkip) return push(Kind::kSkip);
    const Kind target = std::exchange(top.pending, Kind::kSkip);
    if (target == Kind::kSkip) return push(Kind::kSkip);  // an unknown member
    if (target == Kind::kScalar || target == Kind::kServices) return false;
    return push(target);
  }
  bool startArray() override {
    if (frames_.empty()) return false;  // not an object
    Frame& top = frames_.back();
    if (top.kind == Kind::kServices) return false;
    if (top.kind == Kind::kSkip) return push(Kind::kSkip);
    const Kind target = std::exchange(top.pending, Kind::kSkip);
    if (target == Kind::kSkip) return push(Kind::kSkip);
    if (target != Kind::kServices) return false;
    services_.clear();
    return push(Kind::kServices);
  }
  bool endObject() override { return pop(); }
  bool endArray() override {
    if (frames_.back().kind == Kind::kServices) out_.Config.ServicesToMonitor = std::move(services_);
    return pop();
  }

  bool key(std::string& name) override {
    Frame& top = frames_.back();
    if (++top.members > kJsonMaxMembers || !firstTime(top, name)) return false;
    top.pending = Kind::kSkip;
    top.field = -1;
    switch (top.kind) {
      case Kind::kReply:
        return find(top, kReplyMembers, name);
      case Kind::kUpdate:
        return find(top, kUpdateMembers, name);
      case Kind::kConfig:
        return find(top, kConfigMembers, name);
      case Kind::kFeatures:
        return find(top, kFeatureMembers, name);
      case Kind::kPolicy:
        return find(top, kPolicyMembers, name);
      default:
        return true;  // inside an unknown member
    }
  }

  // Whether the whole reply was decoded this way.
  bool complete() const { return finished_; }

 private:
  enum class Kind { kReply, kUpdate, kConfig, kFeatures, kPolicy, kServices, kSkip, kScalar };
  static constexpr size_t kNamesKept = 32;
  struct Frame {
    Kind kind;
    Kind pending = Kind::kSkip;  // what the value after the last name goes to
    int field = -1;              // its member, when a scalar
    size_t members = 0;
    uint64_t names[kNamesKept] = {};  // hashes of the names given so far
  };

  bool push(Kind kind) {
    if (frames_.size() >= kJsonMaxDepth) return false;
    frames_.push_back(Frame{kind});
    return true;
  }
  bool pop() {
    frames_.pop_back();
    if (frames_.empty()) finished_ = true;
    return true;
  }

  // False for a name given before in the object (or one whose hash is, or
  // an object of more names than are kept): the parsed document then
  // decides.
  static bool firstTime(Frame& frame, const std::string& name) {
    if (frame.members > kNamesKept) return false;
    const uint64_t hash = fnv1a64(name);
    for (size_t i = 0; i + 1 < frame.members; ++i) {
      if (frame.names[i] == hash) return false;
    }
    frame.names[frame.members - 1] = hash;
    return true;
  }

  template <class Record, size_t N>
  static bool find(Frame& frame, const JsonMember<Record> (&members)[N], const std::string& name) {
    if (const size_t i = findJsonMember(members, name); i < N) {
      frame.pending = nestedKind(members[i].name);
      frame.field = static_cast<int>(i);
    }
    return true;  // an unknown one is skipped
  }

  // Which members hold records or the list rather than a value.
  static Kind nestedKind(std::string_view name) {
    if (name == "update") return Kind::kUpdate;
    if (name == "config") return Kind::kConfig;
    if (name == "features_enabled") return Kind::kFeatures;
    if (name == "update_policy") return Kind::kPolicy;
    if (name == "services_to_monitor") return Kind::kServices;
    return Kind::kScalar;
  }

  bool scalar(const OrderedJson& value) {
    if (frames_.empty()) return false;  // not an object
    Frame& top = frames_.back();
    if (top.kind == Kind::kServices) {
      if (value.is_null()) {
        services_.emplace_back();
      } else if (value.is_string()) {
        services_.push_back(value.get<std::string>());
      } else {
        return false;
      }
      return true;
    }
    if (top.kind == Kind::kSkip) return true;
    const Kind target = std::exchange(top.pending, Kind::kSkip);
    if (target == Kind::kSkip || value.is_null()) return true;  // unknown, or null: nothing applied
    if (target != Kind::kScalar) return false;                  // a record or the list expected
    switch (top.kind) {
      case Kind::kReply:
        return kReplyMembers[top.field].apply(out_, value, WrongType::kFail);
      case Kind::kUpdate:
        return kUpdateMembers[top.field].apply(out_.Update, value, WrongType::kFail);
      case Kind::kConfig:
        return kConfigMembers[top.field].apply(out_.Config, value, WrongType::kFail);
      case Kind::kFeatures:
        return kFeatureMembers[top.field].apply(out_.Config.FeaturesEnabled, value, WrongType::kFail);
      case Kind::kPolicy:
        return kPolicyMembers[top.field].apply(out_.Config.UpdatePolicy, value, WrongType::kFail);
      default:
        return false;
    }
  }

  ReportResponse& out_;
  std::vector<Frame> frames_;
  std::vector<std::string> services_;
  bool finished_ = false;
};

}  // namespace

Result<ReportResponse> decodeReportResponse(std::string_view body) {
  {
    ReportResponse reply;
    ReplyReader reader(reply);
    if (readPlainJSON(body, JsonDocument::kFirstValue, reader) && reader.complete()) return reply;
  }
  return decodeParsedReportResponse(body);
}

Result<ReportResponse> decodeParsedReportResponse(std::string_view body) {
  Result<OrderedJson> doc = parseJSON(body, JsonDocument::kFirstValue);
  if (!doc) return wrap("decode heartbeat reply", doc.error());
  ReportResponse reply;
  if (doc->is_null()) return reply;
  if (Error err = decodeJsonMembers(*doc, WrongType::kFail, kReplyMembers, reply); err) {
    return wrap("decode heartbeat reply", err);
  }
  return reply;
}

}  // namespace tessel
