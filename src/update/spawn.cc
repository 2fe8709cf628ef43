#include "update/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "base/format.h"
#include "base/text.h"
#include "diag/log.h"
#include "diag/redact.h"

extern char** environ;

namespace tessel {
namespace {

constexpr std::string_view kTag = "spawn";

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attrs;
  spawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attrs);
  }
  ~spawnSetup() {
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

int prepare(spawnSetup& s, const std::string& workingDir) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (int rc = posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0)) {
      return rc;
    }
  }
  // The HTTP library's sockets are not close-on-exec.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return rc;
  if (!isBlank(workingDir)) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, workingDir.c_str())) return rc;
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  if (int rc = posix_spawnattr_setsigmask(&s.attrs, &none)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&s.attrs, &defaults)) return rc;
  // No POSIX_SPAWN_SETPGROUP or setsid: the child stays in our process group.
  return posix_spawnattr_setflags(&s.attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

Error startDetachedProcess(const Os& os, const std::string& binaryPath, const std::string& workingDir,
                           const std::vector<std::string>& args) {
  updateLog(os, kTag,
            "binary=" + quote(redactPathForLog(binaryPath)) + " workingDir=" + quote(redactPathForLog(workingDir)) +
                " argc=" + std::to_string(args.size()));
  std::string previous;
  for (size_t i = 0; i < args.size(); ++i) {
    updateLog(os, kTag, "  arg[" + std::to_string(i) + "]=" + quote(redactSpawnArg(previous, args[i])));
    std::string_view trimmed = trimSpace(args[i]);
    previous = trimmed.size() >= 2 && trimmed.substr(0, 2) == "--" ? std::string(trimmed) : "";
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binaryPath.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  spawnSetup setup;
  int rc = prepare(setup, workingDir);
  pid_t pid = 0;
  if (rc == 0) {
    bool onPath = binaryPath.find('/') == std::string::npos;
    rc = onPath ? posix_spawnp(&pid, binaryPath.c_str(), &setup.actions, &setup.attrs, argv.data(), environ)
                : posix_spawn(&pid, binaryPath.c_str(), &setup.actions, &setup.attrs, argv.data(), environ);
  }
  if (rc != 0) {
    Error err = errnoError("start " + binaryPath, rc);
    updateLog(os, kTag, "start failed: " + err.message());
    return err;
  }
  // Never waited for: the caller ends soon, and the child outlives it.
  updateLog(os, kTag, "started pid=" + std::to_string(pid));
  return Error();
}

}  // namespace tessel
