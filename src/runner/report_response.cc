#include "runner/report_response.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tessel {
namespace {

JsonFields updateFields(ReportUpdate& u) {
  JsonFields f;
  f.flag("available", &u.Available)
      .flag("install_now", &u.InstallNow)
      .text("latest_version", &u.LatestVersion)
      .text("download_url", &u.DownloadURL)
      .text("manifest_url", &u.ManifestURL)
      .text("sha256", &u.SHA256)
      .text("signature", &u.Signature)
      .text("channel", &u.Channel)
      .flag("mandatory", &u.Mandatory)
      .text("min_supported_version", &u.MinSupportedVersion);
  return f;
}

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

JsonFields configFields(ReportConfig& c) {
  JsonFields features;
  features.flag("remote_update", &c.FeaturesEnabled.RemoteUpdate);
  JsonFields policy;
  policy.text("channel", &c.UpdatePolicy.Channel)
      .text("target_version", &c.UpdatePolicy.TargetVersion)
      .flag("mandatory", &c.UpdatePolicy.Mandatory)
      .text("manifest_url", &c.UpdatePolicy.ManifestURL)
      .text("min_supported_version", &c.UpdatePolicy.MinSupportedVersion);
  JsonFields f;
  f.int64("check_interval_seconds", &c.CheckIntervalSeconds)
      .int64("metrics_interval_seconds", &c.MetricsIntervalSeconds)
      .custom("services_to_monitor",
              [list = &c.ServicesToMonitor](const OrderedJson& v, WrongType) { return applyTextList(v, list); })
      .text("message", &c.Message)
      .text("hub_url", &c.HubURL)
      .object("features_enabled", std::move(features))
      .object("update_policy", std::move(policy));
  return f;
}

}  // namespace

Result<ReportResponse> decodeReportResponse(std::string_view body) {
  Result<OrderedJson> doc = parseJSON(body, JsonDocument::kFirstValue);
  if (!doc) return wrap("decode heartbeat reply", doc.error());
  ReportResponse reply;
  if (doc->is_null()) return reply;
  JsonFields fields;
  fields.text("status", &reply.Status)
      .int64("agent_id", &reply.AgentID)
      .text("received_at", &reply.ReceivedAt)
      .object("update", updateFields(reply.Update))
      .object("config", configFields(reply.Config));
  if (Error err = fields.decode(*doc, WrongType::kFail); err) return wrap("decode heartbeat reply", err);
  return reply;
}

}  // namespace tessel
