// A program for the tests of startDetachedProcess: writes down what it was
// started with (arguments, working directory, environment, signal mask and
// dispositions, open descriptors) to the file named by its first argument,
// through a ".part" file and a rename so the test never reads half of it.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string out;
  for (int i = 1; i < argc; ++i) out += "arg=" + std::string(argv[i]) + "\n";
  char cwd[4096];
  out += "cwd=" + std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  for (char** e = environ; *e; ++e) out += "env=" + std::string(*e) + "\n";

  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  std::string blocked;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) blocked += " " + std::to_string(sig);
  }
  out += "blocked=" + blocked + "\n";
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) {
    struct sigaction act;
    sigaction(sig, nullptr, &act);
    out += "signal " + std::to_string(sig) + (act.sa_handler == SIG_DFL ? " default" : " changed") + "\n";
  }

  // Descriptors open at start; the one reading the directory is left out.
  std::vector<std::string> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) == dirfd(dir)) continue;
      char target[4096];
      ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
      fds.push_back(name + ":" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    closedir(dir);
  }
  for (const std::string& fd : fds) out += "fd " + fd + "\n";

  std::string part = std::string(argv[1]) + ".part";
  FILE* f = fopen(part.c_str(), "w");
  if (!f) return 1;
  fputs(out.c_str(), f);
  fclose(f);
  return rename(part.c_str(), argv[1]) == 0 ? 0 : 1;
}
