// For tests of files the agent keeps in a directory that other users may
// control (the state file, the diagnostic log): directories of each kind of
// ownership, a name planted in them the way another local user could, and a
// guard for calls that might block on a planted FIFO.
//
// "Another user" is a uid nobody has here (kOtherUid). Giving a file or a
// directory to it takes root (or CAP_CHOWN); makeDirectory and plant say when
// they cannot, and the test then skips that case.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace tessel::testing {

inline constexpr uid_t kOtherUid = 54321;

enum class DirKind {
  kPrivate,        // ours, mode 755
  kGroupWritable,  // ours, mode 775
  kOtherUsers,     // belongs to kOtherUid, mode 755
  kSticky,         // ours, mode 1777, like /tmp
};

inline const char* dirKindName(DirKind kind) {
  switch (kind) {
    case DirKind::kPrivate:
      return "private directory";
    case DirKind::kGroupWritable:
      return "group-writable directory";
    case DirKind::kOtherUsers:
      return "another user's directory";
    case DirKind::kSticky:
      return "world-writable sticky directory";
  }
  return "?";
}

// Makes dir (its parent must exist) of the given kind; false when the
// process may not give it to another user.
inline bool makeDirectory(const std::string& dir, DirKind kind) {
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  switch (kind) {
    case DirKind::kPrivate:
      return ::chmod(dir.c_str(), 0755) == 0;
    case DirKind::kGroupWritable:
      return ::chmod(dir.c_str(), 0775) == 0;
    case DirKind::kOtherUsers:
      return ::chown(dir.c_str(), kOtherUid, kOtherUid) == 0 && ::chmod(dir.c_str(), 0755) == 0;
    case DirKind::kSticky:
      return ::chmod(dir.c_str(), 01777) == 0;
  }
  return false;
}

enum class Plant {
  kSymlink,         // a symbolic link to the victim file
  kFifo,            // a FIFO nobody reads
  kHardLink,        // another name of the victim file
  kOtherUsersFile,  // a regular file of kOtherUid's, content "theirs"
};

inline const char* plantName(Plant plant) {
  switch (plant) {
    case Plant::kSymlink:
      return "symbolic link";
    case Plant::kFifo:
      return "FIFO";
    case Plant::kHardLink:
      return "hard link";
    case Plant::kOtherUsersFile:
      return "another user's file";
  }
  return "?";
}

// Puts the planted name at path; victim is an existing file of ours. False
// when the plant cannot be made here.
inline bool plant(Plant kind, const std::string& path, const std::string& victim) {
  switch (kind) {
    case Plant::kSymlink:
      return ::symlink(victim.c_str(), path.c_str()) == 0;
    case Plant::kFifo:
      return ::mkfifo(path.c_str(), 0666) == 0;
    case Plant::kHardLink:
      return ::link(victim.c_str(), path.c_str()) == 0;
    case Plant::kOtherUsersFile:
      std::ofstream(path, std::ios::binary) << "theirs";
      return ::chown(path.c_str(), kOtherUid, kOtherUid) == 0 && ::chmod(path.c_str(), 0666) == 0;
  }
  return false;
}

// Runs fn on a thread of its own and says whether it returned within a few
// seconds. When it did not, it is taken to be blocked opening the FIFO at
// fifo, which is then opened at both ends (O_RDWR never blocks on Linux) to
// set it free, so a failing test ends instead of hanging.
inline bool returnsPromptly(const std::function<void()>& fn, const std::string& fifo) {
  std::packaged_task<void()> task(fn);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  bool prompt = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  int reader = prompt ? -1 : ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  runner.join();
  if (reader >= 0) ::close(reader);
  return prompt;
}

}  // namespace tessel::testing
