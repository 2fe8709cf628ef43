// ReportResponse: the hub's reply to a heartbeat, and its strict decoding.
//
// Every member is optional: a missing one (or null) leaves its field empty,
// false or zero; member names match ignoring ASCII letter case; unknown
// members are ignored. Decoding is strict about types: a member of the wrong
// JSON type, an integer that is fractional, written with an exponent or
// outside signed 64 bits, or a body that is not one JSON object makes the
// whole reply undecodable. The heartbeat still counts as delivered then; the
// cycle just applies nothing of it.
//
// Plain values, no state: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessel {

// The update announcement ("update").
struct ReportUpdate {
  bool Available = false;
  bool InstallNow = false;
  std::string LatestVersion;
  std::string DownloadURL;
  std::string ManifestURL;
  std::string SHA256;
  std::string Signature;
  std::string Channel;
  bool Mandatory = false;
  std::string MinSupportedVersion;

  bool operator==(const ReportUpdate&) const = default;
};

// "config" / "features_enabled".
struct ReportFeatures {
  bool RemoteUpdate = false;

  bool operator==(const ReportFeatures&) const = default;
};

// "config" / "update_policy".
struct ReportUpdatePolicy {
  std::string Channel;
  std::string TargetVersion;
  bool Mandatory = false;
  std::string ManifestURL;
  std::string MinSupportedVersion;

  bool operator==(const ReportUpdatePolicy&) const = default;
};

// Settings pushed by the hub ("config").
struct ReportConfig {
  int64_t CheckIntervalSeconds = 0;
  int64_t MetricsIntervalSeconds = 0;
  std::vector<std::string> ServicesToMonitor;
  std::string Message;
  std::string HubURL;
  ReportFeatures FeaturesEnabled;
  ReportUpdatePolicy UpdatePolicy;

  bool operator==(const ReportConfig&) const = default;
};

struct ReportResponse {
  std::string Status;
  int64_t AgentID = 0;
  std::string ReceivedAt;
  ReportUpdate Update;
  ReportConfig Config;

  bool operator==(const ReportResponse&) const = default;
};

// Decodes the first JSON value of body (whatever follows it is not read). A
// JSON null gives the empty reply. Fails with "decode heartbeat reply: ..."
// as described above.
Result<ReportResponse> decodeReportResponse(std::string_view body);
// The same through the parsed document alone; decodeReportResponse decodes
// most replies as it reads them and must agree with it (tests compare).
Result<ReportResponse> decodeParsedReportResponse(std::string_view body);

}  // namespace tessel
