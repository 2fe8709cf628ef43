#include "update/failed_updates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/file_replace.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "config/link_code.h"
#include "diag/log.h"
#include "update/version_order.h"

namespace tessel {
namespace {

using std::chrono::system_clock;

// Far more than the records kept can take (each is about 200 bytes).
constexpr size_t kMaxFileBytes = 1 << 20;

int64_t unixSeconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
system_clock::time_point fromUnixSeconds(int64_t s) { return system_clock::time_point(std::chrono::seconds(s)); }

std::string filePath(const Os& os) { return joinPath(stateDirectory(os), kFailedUpdatesFileName); }

std::string digestKey(std::string_view sha256) { return toLowerASCII(trimSpace(sha256)); }

struct Records {
  std::vector<failedUpdate> list;  // oldest failure first
  std::string unreadable;          // why the file cannot be read; then list is empty
};

Error parseRecords(const std::string& text, std::vector<failedUpdate>& out) {
  Result<OrderedJson> doc = parseJSON(text, JsonDocument::kWhole);
  if (!doc) return doc.error();
  if (!doc->is_array()) return newError("not a list of records");
  for (const OrderedJson& item : *doc) {
    failedUpdate record;
    int64_t failedAt = 0, retryAfter = 0;
    JsonFields fields;
    fields.text("version", &record.Version)
        .text("sha256", &record.SHA256)
        .flag("verified", &record.Verified)
        .int64("failures", &record.Failures)
        .int64("failed_at_unix", &failedAt)
        .int64("retry_after_unix", &retryAfter);
    if (Error err = fields.decode(item, WrongType::kFail); err) return err;
    if (record.Failures < 1) return newError("a record without failures");
    record.FailedAt = fromUnixSeconds(failedAt);
    record.RetryAfter = fromUnixSeconds(retryAfter);
    out.push_back(std::move(record));
  }
  return Error();
}

// The records in the file. A missing file holds none; one that cannot be
// read holds every update back (Records::unreadable), except a damaged
// regular file a day older than its last change: every record it could hold
// has expired, so it counts as empty and the next record replaces it.
Records load(const Os& os) {
  Records records;
  const std::string path = filePath(os);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) records.unreadable = errnoError("lstat " + path, errno).message();
    return records;
  }
  // Never opened unless it is a regular file: a FIFO would wait for a writer.
  if (!S_ISREG(st.st_mode)) {
    records.unreadable = "not a regular file";
    return records;
  }
  Result<std::string> text = readRegularFileOrError(path, kMaxFileBytes);
  Error err = text ? parseRecords(*text, records.list) : text.error();
  if (!err) return records;
  records.list.clear();
  const auto changed = system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  if (changed + kLongestHoldBack <= os.clock.now()) return records;
  records.unreadable = err.message();
  return records;
}

std::string unreadableWhy(const Os& os, const std::string& cause) {
  const std::string path = filePath(os);
  return "the record of failed updates " + path + " cannot be read (" + cause + "); every update is held back until " +
         "it is removed (rm " + path + ")";
}

}  // namespace

void recordFailedUpdate(const Os& os, std::string_view version, std::string_view sha256, bool verified) {
  Records records = load(os);
  if (!records.unreadable.empty()) {
    // Its records cannot be merged with ours; it holds everything anyway.
    updateLog(os, "runner", "failed update not recorded: " + unreadableWhy(os, records.unreadable));
    return;
  }
  std::vector<failedUpdate>& list = records.list;
  const std::string wanted = digestKey(sha256);
  auto it = std::find_if(list.begin(), list.end(), [&](const failedUpdate& r) { return r.SHA256 == wanted; });
  failedUpdate record;
  if (it != list.end()) {
    record = *it;
    list.erase(it);
  }
  record.Version = normalizedVersion(version);
  record.SHA256 = wanted;
  record.Verified = record.Verified || verified;
  ++record.Failures;
  // 1, 2, 4, ... hours, at most a day.
  std::chrono::hours wait = kLongestHoldBack;
  if (record.Failures <= 5) wait = std::min(kLongestHoldBack, kFirstHoldBack * (int64_t{1} << (record.Failures - 1)));
  record.FailedAt = os.clock.now();
  record.RetryAfter = record.FailedAt + wait;
  list.push_back(record);

  // Records in force all stay; of the expired ones, the newest few.
  const auto now = os.clock.now();
  size_t expired = static_cast<size_t>(
      std::count_if(list.begin(), list.end(), [&](const failedUpdate& r) { return now >= r.RetryAfter; }));
  for (auto at = list.begin(); expired > kMaxKeptExpired && at != list.end();) {
    if (now >= at->RetryAfter) {
      at = list.erase(at);
      --expired;
    } else {
      ++at;
    }
  }

  Json doc = Json::array();
  for (const failedUpdate& r : list) {
    doc.push_back(Json{{"version", r.Version},
                       {"sha256", r.SHA256},
                       {"verified", r.Verified},
                       {"failures", r.Failures},
                       {"failed_at_unix", unixSeconds(r.FailedAt)},
                       {"retry_after_unix", unixSeconds(r.RetryAfter)}});
  }
  Result<std::string> text = encodeJSON(doc);
  Result<std::string> dir = createStateDirectory(os);
  Error err = !text ? text.error() : !dir ? dir.error() : replaceFile(filePath(os), *text, 0600);
  if (err) updateLog(os, "runner", "failed update not recorded: " + err.message());
}

std::optional<failedUpdate> heldBackUpdate(const Os& os, std::string_view sha256) {
  Records records = load(os);
  const auto now = os.clock.now();
  if (!records.unreadable.empty()) {
    failedUpdate all;
    all.Why = unreadableWhy(os, records.unreadable);
    return all;
  }
  const std::string wanted = digestKey(sha256);
  size_t unverifiedInForce = 0;
  std::optional<failedUpdate> soonest;  // the unverified record in force that expires first
  for (const failedUpdate& r : records.list) {
    if (now >= r.RetryAfter) continue;
    if (r.SHA256 == wanted) return r;
    if (r.Verified) continue;
    ++unverifiedInForce;
    if (!soonest || r.RetryAfter < soonest->RetryAfter) soonest = r;
  }
  if (unverifiedInForce < kMaxUnverifiedInForce) return std::nullopt;
  failedUpdate all = *soonest;
  all.Why = std::to_string(unverifiedInForce) + " downloads failed within their back-off; no other is tried before " +
            std::to_string(unixSeconds(soonest->RetryAfter));
  return all;
}

}  // namespace tessel
