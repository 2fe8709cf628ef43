#include "update/failed_updates.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/file_replace.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "config/link_code.h"
#include "diag/log.h"
#include "update/version_order.h"

namespace tessel {
namespace {

using std::chrono::system_clock;

constexpr size_t kMaxFileBytes = 64 * 1024;

int64_t unixSeconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
system_clock::time_point fromUnixSeconds(int64_t s) { return system_clock::time_point(std::chrono::seconds(s)); }

std::string filePath(const Os& os) { return joinPath(stateDirectory(os), kFailedUpdatesFileName); }

// The records in the file, oldest first; a missing or damaged file holds none.
std::vector<failedUpdate> load(const Os& os) {
  std::vector<failedUpdate> out;
  std::optional<std::string> text = readRegularFile(filePath(os), kMaxFileBytes);
  if (!text) return out;
  Result<OrderedJson> doc = parseJSON(*text, JsonDocument::kWhole);
  if (!doc || !doc->is_array()) return out;
  for (const OrderedJson& item : *doc) {
    failedUpdate record;
    int64_t failedAt = 0, retryAfter = 0;
    JsonFields fields;
    fields.text("version", &record.Version)
        .text("sha256", &record.SHA256)
        .int64("failures", &record.Failures)
        .int64("failed_at_unix", &failedAt)
        .int64("retry_after_unix", &retryAfter);
    if (fields.decode(item, WrongType::kFail) || record.Failures < 1) continue;
    record.FailedAt = fromUnixSeconds(failedAt);
    record.RetryAfter = fromUnixSeconds(retryAfter);
    out.push_back(std::move(record));
  }
  return out;
}

std::string key(std::string_view version, std::string_view sha256) {
  return normalizedVersion(version) + " " + toLowerASCII(trimSpace(sha256));
}

}  // namespace

void recordFailedUpdate(const Os& os, std::string_view version, std::string_view sha256) {
  std::vector<failedUpdate> records = load(os);
  const std::string wanted = key(version, sha256);
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const failedUpdate& r) { return key(r.Version, r.SHA256) == wanted; });
  failedUpdate record;
  if (it != records.end()) {
    record = *it;
    records.erase(it);
  } else {
    record.Version = normalizedVersion(version);
    record.SHA256 = toLowerASCII(trimSpace(sha256));
  }
  ++record.Failures;
  // 1, 2, 4, ... hours, at most a day.
  std::chrono::hours wait = kLongestHoldBack;
  if (record.Failures <= 5) wait = std::min(kLongestHoldBack, kFirstHoldBack * (int64_t{1} << (record.Failures - 1)));
  record.FailedAt = os.clock.now();
  record.RetryAfter = record.FailedAt + wait;
  records.push_back(record);
  if (records.size() > kMaxFailedUpdates) records.erase(records.begin(), records.end() - kMaxFailedUpdates);

  Json doc = Json::array();
  for (const failedUpdate& r : records) {
    doc.push_back(Json{{"version", r.Version},
                       {"sha256", r.SHA256},
                       {"failures", r.Failures},
                       {"failed_at_unix", unixSeconds(r.FailedAt)},
                       {"retry_after_unix", unixSeconds(r.RetryAfter)}});
  }
  Result<std::string> text = encodeJSON(doc);
  Result<std::string> dir = createStateDirectory(os);
  Error err = !text ? text.error() : !dir ? dir.error() : replaceFile(filePath(os), *text, 0600);
  if (err) updateLog(os, "runner", "failed update not recorded: " + err.message());
}

std::optional<failedUpdate> heldBackUpdate(const Os& os, std::string_view version, std::string_view sha256) {
  const std::string wanted = key(version, sha256);
  for (const failedUpdate& r : load(os)) {
    if (key(r.Version, r.SHA256) == wanted && os.clock.now() < r.RetryAfter) return r;
  }
  return std::nullopt;
}

}  // namespace tessel
