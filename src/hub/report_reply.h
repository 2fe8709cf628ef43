// The hub's reply to a heartbeat as a record: what the cycle applies and
// what the update preparation takes its announcement from. Plain values; the
// reply's decoding is runner/report_response.h's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace tessel
