#include "runner/report_response.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/json_members.h"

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

}  // namespace

Result<ReportResponse> decodeReportResponse(std::string_view body) {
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
