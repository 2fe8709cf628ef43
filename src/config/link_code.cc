#include "config/link_code.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "base/file_replace.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"

namespace tessel {
namespace {

// The file holds two short members; anything much larger is not ours.
constexpr size_t kMaxStateFileBytes = 64 * 1024;

// The user's configuration directory on Linux, or "" when it cannot be
// determined: XDG_CONFIG_HOME must be absolute when set; it is not trimmed.
std::string userConfigDir(const Env& env) {
  std::string xdg = env.get("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg.front() == '/' ? xdg : "";
  std::string home = env.get("HOME");
  if (home.empty()) return "";
  return home + "/.config";
}

std::optional<std::string> executableDir(const Host& host) {
  Result<std::string> exe = host.executablePath();
  if (!exe || exe->empty()) return std::nullopt;
  return dirOf(*exe);
}

LinkCodeConfig decodeLinkCodeConfig(std::string_view data) {
  LinkCodeConfig lc;
  Result<OrderedJson> doc = parseJSON(data, JsonDocument::kWhole);
  if (doc) {
    // Wrong-typed members are passed over; the others still count.
    ignoreError(
        JsonFields().text("claim_token", &lc.ClaimToken).flag("linked", &lc.Linked).decode(*doc, WrongType::kSkip));
  }
  lc.ClaimToken = std::string(trimSpace(lc.ClaimToken));
  if (!lc.ClaimToken.empty()) lc.Linked = true;
  return lc;
}

Result<std::string> encodeLinkCodeConfig(const LinkCodeConfig& lc) {
  Result<std::string> token = encodeJSON(Json(std::string(trimSpace(lc.ClaimToken))));
  if (!token) return token.error();
  return "{\n  \"claim_token\": " + *token + ",\n  \"linked\": " + (lc.Linked ? "true" : "false") + "\n}";
}

// The content of the state file at path, or nothing when it is missing,
// unreadable, larger than maxBytes or not to be trusted (isTrustedFileIn).
// Where others control the directory a symbolic link is not followed;
// elsewhere it is, since only its owner (or root) can have put it there.
// O_NONBLOCK: a FIFO in the file's place must not block the agent.
std::optional<std::string> readStateFile(const std::string& path, size_t maxBytes) {
  std::string dir = dirOf(path);
  int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return std::nullopt;
  struct stat dirSt;
  std::optional<std::string> content;
  if (::fstat(dirFd, &dirSt) == 0) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (othersControlDirectory(dirSt)) flags |= O_NOFOLLOW;
    std::string name = path.substr(path.rfind('/') + 1);
    int fd = ::openat(dirFd, name.c_str(), flags);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && isTrustedFileIn(dirSt, st)) {
      std::string data;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
          content = std::move(data);
          break;
        }
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > maxBytes) break;
      }
    }
    if (fd >= 0) ::close(fd);
  }
  ::close(dirFd);
  return content;
}

// The permission bits the replacement takes over: those of the file at path
// when it is one we trust, found without following a symbolic link (a link
// planted there must not lend us its target's mode); 600 otherwise.
mode_t keptMode(const std::string& path) {
  struct stat dirSt, st;
  if (::stat(dirOf(path).c_str(), &dirSt) == 0 && ::lstat(path.c_str(), &st) == 0 && isTrustedFileIn(dirSt, st)) {
    return st.st_mode & 0777;
  }
  return 0600;
}

}  // namespace

bool othersControlDirectory(const struct stat& dir) {
  uid_t me = ::geteuid();
  bool ownedByUsOrRoot = dir.st_uid == me || dir.st_uid == 0;
  return !ownedByUsOrRoot || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool isTrustedFileIn(const struct stat& dir, const struct stat& file) {
  if (!S_ISREG(file.st_mode)) return false;
  if (!othersControlDirectory(dir)) return true;
  return file.st_uid == ::geteuid() && file.st_nlink == 1;
}

std::string linkCodeConfigPath(const Os& os) {
  if (std::string dir(trimSpace(os.env.get("KORVA_AGENT_STATE_DIR"))); !dir.empty()) {
    return joinPath(dir, kLinkCodeFileName);
  }
  if (std::string dir(trimSpace(os.env.get("ProgramData"))); !dir.empty()) {
    return joinPath(joinPath(dir, "Skarvo"), kLinkCodeFileName);
  }
  if (std::string dir = userConfigDir(os.env); !isBlank(dir)) {
    return joinPath(joinPath(dir, "Skarvo"), kLinkCodeFileName);
  }
  std::optional<std::string> exeDir = executableDir(os.host);
  if (!exeDir) return joinPath(tempDirectory(os.env), kLinkCodeFileName);
  return joinPath(*exeDir, kLinkCodeFileName);
}

std::string legacyLinkCodeConfigPath(const Os& os) {
  std::optional<std::string> exeDir = executableDir(os.host);
  return exeDir ? joinPath(*exeDir, kLinkCodeFileName) : "";
}

std::string stateDirectory(const Os& os) {
  // The usual case, asked for by every line of the diagnostic log: the
  // directory of a file joined onto a cleaned directory is that directory.
  if (std::string dir = os.env.get("KORVA_AGENT_STATE_DIR"); !dir.empty()) {
    if (const std::string_view trimmed = trimSpace(dir); !trimmed.empty()) return cleanPath(trimmed);
  }
  return dirOf(linkCodeConfigPath(os));
}

Result<std::string> createStateDirectory(const Os& os) {
  std::string dir = stateDirectory(os);
  // The log and the update's records lie there: the agent's alone.
  if (Error err = makeDirs(dir, 0700)) return wrap("create state directory", err);
  return dir;
}

LinkCodeConfig loadLinkCodeConfig(const Os& os) {
  std::vector<std::string> candidates{linkCodeConfigPath(os)};
  if (std::string legacy = legacyLinkCodeConfigPath(os); !legacy.empty() && legacy != candidates.front()) {
    candidates.push_back(legacy);
  }
  for (const std::string& path : candidates) {
    // The first readable file decides, even when it is malformed.
    if (std::optional<std::string> data = readStateFile(path, kMaxStateFileBytes)) return decodeLinkCodeConfig(*data);
  }
  return {};
}

Error saveLinkCodeConfig(const Os& os, const LinkCodeConfig& lc) {
  std::string path = linkCodeConfigPath(os);
  Result<std::string> data = encodeLinkCodeConfig(lc);
  if (!data) return wrap("save link code config: encode", data.error());
  if (Error err = makeDirs(dirOf(path), 0700)) return wrap("save link code config: create state directory", err);
  if (Error err = replaceFile(path, *data, keptMode(path))) return wrap("save link code config", err);
  return {};
}

}  // namespace tessel
