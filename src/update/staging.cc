/*
 * Removes what an interrupted update left behind, guards updates with a lock file, and writes and
 * reads the start mark. removeUpdateLeftovers first asks updateInProgress, which tries the lock
 * through lockForUpdate, and only then deletes the files beside the target and empties the private
 * directories. For the mark, writeStartMark has to run before recordHeartbeatInStartMark, which
 * reads the mark back and rewrites it only for the same pid. The calls share nothing in memory:
 * what links them is the lock and mark files in the state directory.
 */
#include "update/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/file_replace.h"
#include "base/json.h"
#include "base/path.h"
#include "config/link_code.h"
#include "diag/log.h"
#include "diag/redact.h"
#include "update/handoff.h"
#include "update/prepare.h"
#include "update/private_dir.h"

namespace tessel {
namespace {

constexpr size_t kMaxStartMarkBytes = 4096;

// The names in dir (no "." or ".."), each with whether it is a directory
// itself (a link to one is not).
std::vector<std::pair<std::string, bool>> entriesOf(const std::string& dir) {
  // The names are gathered before the caller removes anything, so no entry is deleted while
  // readdir is still walking the directory. A directory that cannot be opened gives an empty list.
  std::vector<std::pair<std::string, bool>> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {  // some file systems do not tell: ask
      struct stat st;
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    names.emplace_back(name, isDir);
  }
  ::closedir(d);
  return names;
}

// Logs only a removal that succeeded; a failed one passes silently and the cleanup goes on.
void removeLogged(const Os& os, const std::string& path) {
  if (!os.files.remove(path)) updateLog(os, "main", "removed update leftover " + redactPathForLog(path));
}

// Empties a directory of ours below TMPDIR: its files, and the files of its
// private subdirectories, which go too.
void emptyPrivateDir(const Os& os, const std::string& dir) {
  if (!isPrivateDir(dir)) return;
  for (const auto& [name, isDir] : entriesOf(dir)) {
    const std::string path = joinPath(dir, name);
    if (isDir) {
      // Each subdirectory must pass the check itself, since a private parent may hold one that its
      // group can write to. Only one level is entered: a directory deeper down stays, and so keeps
      // its parent.
      if (!isPrivateDir(path)) continue;
      for (const auto& [inner, innerIsDir] : entriesOf(path)) {
        if (!innerIsDir) removeLogged(os, joinPath(path, inner));
      }
      ignoreError(os.files.remove(path));  // only when it is empty now
    } else {
      removeLogged(os, path);
    }
  }
}

}  // namespace

Result<updateLock> lockForUpdate(const Os& os, const std::string& target) {
  Result<std::string> dir = createStateDirectory(os);
  if (!dir) return dir.error();
  Result<FileLock> lock = os.files.lockFile(joinPath(*dir, kUpdateLockFileName));
  // The error carries a held lock only as text, so the errno wording at its end tells it from
  // other failures. updateInProgress matches the start of the message made here; change both
  // together.
  if (!lock && lock.error().message().ends_with(std::string(": ") + std::strerror(EWOULDBLOCK))) {
    return newError("another update helper is working on " + target);
  }
  return lock;
}

// Takes the lock to find out, and lets it go again on return. A failure for another reason gives
// false.
bool updateInProgress(const Os& os, const std::string& target) {
  Result<updateLock> lock = lockForUpdate(os, target);
  return !lock && lock.error().message().starts_with("another update helper");
}

void removeUpdateLeftovers(const Os& os, const std::string& target) {
  if (updateInProgress(os, target)) {
    updateLog(os, "main", "an update helper is at work; its files stay");
    return;
  }
  const std::string staged = stagedPathFor(target);
  // The backup itself is not in this list: for "/opt/agent", "agent.bak.part" goes and "agent.bak"
  // stays.
  for (const std::string& path : {staged, staged + ".part", backupPathFor(target) + ".part"}) {
    if (Result<FileStatus> status = os.files.stat(path); status && !status->isDirectory()) removeLogged(os, path);
  }
  for (const std::string& dir : privateDirsFor(updateDownloadsDir(os.env))) emptyPrivateDir(os, dir);
  for (const std::string& dir : privateDirsFor(updateHelpersDir(os.env))) emptyPrivateDir(os, dir);
}

namespace {

// Used for both writing and reading, so these names are a file format shared between agent
// versions.
constexpr std::pair<heartbeatRecord::Outcome, std::string_view> kOutcomeNames[] = {
    {heartbeatRecord::Outcome::kPending, "pending"},
    {heartbeatRecord::Outcome::kDelivered, "delivered"},
    {heartbeatRecord::Outcome::kAnswered, "answered"},
    {heartbeatRecord::Outcome::kNotDelivered, "not_delivered"},
};

Json heartbeatJson(const heartbeatRecord& record) {
  Json doc = Json::object();
  for (const auto& [kind, name] : kOutcomeNames) {
    if (kind == record.Kind) doc["outcome"] = std::string(name);
  }
  if (record.answered()) doc["status"] = record.Status;
  if (record.Kind == heartbeatRecord::Outcome::kAnswered) doc["reason"] = record.Reason;
  if (record.Kind == heartbeatRecord::Outcome::kNotDelivered) doc["error"] = record.Error;
  return doc;
}

// An outcome this version does not know counts as pending: nothing the new
// version wrote makes it healthy unless it says so in words we know.
heartbeatRecord readHeartbeat(const OrderedJson& value) {
  heartbeatRecord record;
  std::string outcome;
  int64_t status = 0;
  JsonFields fields;
  fields.text("outcome", &outcome).int64("status", &status).text("reason", &record.Reason).text("error", &record.Error);
  // Returns a fresh record, because reason or error may already have been filled in.
  if (fields.decode(value, WrongType::kFail)) return {};
  for (const auto& [kind, name] : kOutcomeNames) {
    if (outcome == name) record.Kind = kind;
  }
  if (record.answered()) {
    // A missing status is still 0 here, so "delivered" without one counts as pending.
    if (status < 100 || status > 599) return {};
    record.Status = static_cast<int>(status);
  }
  return record;
}

}  // namespace

Error writeStartMark(const Os& os, std::string_view version, const heartbeatRecord& heartbeat) {
  Result<std::string> dir = createStateDirectory(os);
  if (!dir) return dir.error();
  Result<std::string> text = encodeJSON(Json::object(
      {{"heartbeat", heartbeatJson(heartbeat)}, {"pid", os.host.pid()}, {"version", std::string(version)}}));
  if (!text) return text.error();
  return replaceFile(joinPath(*dir, kStartMarkFileName), *text, 0600);
}

Error recordHeartbeatInStartMark(const Os& os, std::string_view version, const heartbeatRecord& heartbeat) {
  std::optional<startMark> mark = readStartMark(os);
  // A missing mark fails as well.
  if (!mark || mark->Pid != os.host.pid()) return newError("the start mark names another process");
  return writeStartMark(os, version, heartbeat);
}

std::optional<startMark> readStartMark(const Os& os) {
  std::optional<std::string> text =
      readRegularFile(joinPath(stateDirectory(os), kStartMarkFileName), kMaxStartMarkBytes);
  if (!text) return std::nullopt;
  Result<OrderedJson> doc = parseJSON(*text, JsonDocument::kWhole);
  if (!doc) return std::nullopt;
  startMark mark;
  int64_t pid = 0;
  JsonFields fields;
  fields.int64("pid", &pid)
      .text("version", &mark.Version)
      .custom("heartbeat", [&](const OrderedJson& value, WrongType) {
        // Always accepted, so a bad heartbeat does not cost the mark its pid and version.
        mark.Heartbeat = readHeartbeat(value);
        return true;
      });
  // The pid is read as 64 bits so that 2147483648 is refused here instead of being cut to an int.
  // An absent pid is still 0 and fails too.
  if (fields.decode(*doc, WrongType::kFail) || pid <= 0 || pid > INT32_MAX) return std::nullopt;
  mark.Pid = static_cast<int>(pid);
  return mark;
}

}  // namespace tessel
