// Fakes of the machine seam (base/os.h), scripted per test.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/os.h"

namespace tessel::testing {

class FakeEnv : public Env {
 public:
  FakeEnv() = default;
  FakeEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  std::string get(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    return it == vars_.end() ? "" : it->second;
  }
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }

 private:
  std::map<std::string, std::string> vars_;
};

class FakeHost : public Host {
 public:
  std::string name = "test-host";
  Result<std::string> identifier = std::string("4c4c4544-a04b-351f-805e-b2c04f4d3732");
  Result<std::string> executable = std::string("/opt/skarvo/bin/skarvo-tessel");
  int processId = 4242;

  std::string hostname() const override { return name; }
  Result<std::string> hostIdentifier() const override { return identifier; }
  Result<std::string> executablePath() const override { return executable; }
  int pid() const override { return processId; }
};

// A clock that never waits: sleepFor advances it and records the request.
// Safe to share between threads.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point monotonic() override {
    std::lock_guard<std::mutex> lock(mu_);
    return mono_;
  }
  void sleepFor(std::chrono::milliseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    wall_ += d;
    mono_ += d;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ += d;
    mono_ += d;
  }
  void setWall(std::chrono::system_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ = t;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  // 2025-03-01T12:00:00Z
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1740830400)};
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// The calls of several fakes as one line of text each, in the order they
// were made, so that a test can check how file steps and process starts
// interleave. Safe to share between threads.
class CallJournal {
 public:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// A file system where every operation succeeds and nothing is touched; stat
// tells of a regular file with permission bits mode. For tests of callers
// that name made-up paths.
class InertFiles : public Files {
 public:
  uint32_t mode = 0755;

  Error rename(const std::string&, const std::string&) override { return {}; }
  Error remove(const std::string&) override { return {}; }
  Result<FileStatus> stat(const std::string&) override {
    FileStatus status;
    status.kind = FileStatus::Kind::kRegular;
    status.mode = mode;
    return status;
  }
  Error makeDirs(const std::string&, uint32_t) override { return {}; }
  Error copyFile(const std::string&, const std::string&, uint32_t) override { return {}; }
  Error link(const std::string&, const std::string&) override { return {}; }
  Error syncDirectory(const std::string&) override { return {}; }
  Error writeFile(const std::string&, std::string_view) override { return {}; }
  Result<FileLock> lockFile(const std::string&) override { return FileLock(std::make_shared<int>(0)); }
};

// The operations of Files, as FakeFiles records and fails them.
enum class FileOp { kRename, kRemove, kStat, kMakeDirs, kCopy, kLink, kSyncDir, kWrite };

struct FileCall {
  FileOp op;
  std::string path;     // rename: from; copyFile: the source; link: the existing name; else the path
  std::string other{};  // rename: to; copyFile: the destination; link: the new name; else empty
  uint32_t mode = 0;    // makeDirs and copyFile
  bool operator==(const FileCall&) const = default;
};

// Records every file operation and passes it on to another Files, by default
// the real file system (tests give it temporary directories), except the
// calls scripted to fail: those fail with the chosen errno before anything is
// touched, with the text the real call gives for that errno (copyFile's as
// when the source cannot be opened). Safe to share between threads.
class FakeFiles : public Files {
 public:
  static constexpr int kAlways = -1;

  explicit FakeFiles(Files& next = realOs().files) : next_(&next) {}

  // From now on the calls that do not fail go to an InertFiles whose stat
  // gives mode, instead of the file system.
  void touchNothing(uint32_t statMode = 0755) {
    std::lock_guard<std::mutex> lock(mu_);
    inert_.mode = statMode;
    next_ = &inert_;
  }
  // Each call is also added to journal (which must outlive this fake) as
  // "rename FROM TO", "remove PATH", "stat PATH", "mkdir DIR 0700",
  // "copy SRC DEST 0755", "link FROM TO", "syncdir DIR" or "write PATH".
  void journalTo(CallJournal* journal) {
    std::lock_guard<std::mutex> lock(mu_);
    journal_ = journal;
  }

  // The next `times` calls of op on path (its first path argument; any path
  // when empty) fail with err; kAlways: every such call.
  void failOn(FileOp op, std::string path, int err, int times = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(Fault{op, std::move(path), err, times});
  }
  // The nth call, counted from 1 over all operations, fails with err.
  void failCall(int nth, int err) {
    std::lock_guard<std::mutex> lock(mu_);
    nthFaults_[nth] = err;
  }
  // Before the nth call (counted from 1 over all operations) is made, or
  // passed on, `before` runs: a test can end the process there, as a kill
  // of the caller between two steps would.
  void beforeCall(int nth, std::function<void()> before) {
    std::lock_guard<std::mutex> lock(mu_);
    hooks_[nth] = std::move(before);
  }
  std::vector<FileCall> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  Error rename(const std::string& from, const std::string& to) override {
    if (int err = record({FileOp::kRename, from, to})) return errnoError("rename " + from + " to " + to, err);
    return next().rename(from, to);
  }
  Error remove(const std::string& path) override {
    if (int err = record({FileOp::kRemove, path})) return errnoError("remove " + path, err);
    return next().remove(path);
  }
  Result<FileStatus> stat(const std::string& path) override {
    if (int err = record({FileOp::kStat, path})) return errnoError("stat " + path, err);
    return next().stat(path);
  }
  Error makeDirs(const std::string& dir, uint32_t mode) override {
    if (int err = record({FileOp::kMakeDirs, dir, "", mode})) return errnoError("mkdir " + dir, err);
    return next().makeDirs(dir, mode);
  }
  Error copyFile(const std::string& src, const std::string& dest, uint32_t mode) override {
    if (int err = record({FileOp::kCopy, src, dest, mode})) return errnoError("open " + src, err);
    return next().copyFile(src, dest, mode);
  }
  Error link(const std::string& existing, const std::string& to) override {
    if (int err = record({FileOp::kLink, existing, to})) return errnoError("link " + existing + " to " + to, err);
    return next().link(existing, to);
  }
  Error syncDirectory(const std::string& dir) override {
    if (int err = record({FileOp::kSyncDir, dir})) return errnoError("sync " + dir, err);
    return next().syncDirectory(dir);
  }
  Error writeFile(const std::string& path, std::string_view text) override {
    if (int err = record({FileOp::kWrite, path})) return errnoError("write " + path, err);
    return next().writeFile(path, text);
  }
  // From now on lockFile fails as when another process holds the lock.
  void holdLocksElsewhere() {
    std::lock_guard<std::mutex> lock(mu_);
    locksHeldElsewhere_ = true;
  }
  // Passed on unrecorded: with touchNothing() a lock that always succeeds,
  // so tests that run at once on made-up paths do not meet on a real one.
  Result<FileLock> lockFile(const std::string& path) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (locksHeldElsewhere_) return errnoError("lock " + path, EWOULDBLOCK);
    }
    return next().lockFile(path);
  }

 private:
  bool locksHeldElsewhere_ = false;  // GUARDED_BY(mu_)
  struct Fault {
    FileOp op;
    std::string path;
    int err;
    int times;
  };

  static std::string text(const FileCall& call) {
    static constexpr const char* kNames[] = {"rename", "remove", "stat", "mkdir", "copy", "link", "syncdir", "write"};
    std::string line = std::string(kNames[static_cast<int>(call.op)]) + " " + call.path;
    if (!call.other.empty()) line += " " + call.other;
    if (call.op == FileOp::kMakeDirs || call.op == FileOp::kCopy) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(call.mode));
      line += std::string(" ") + octal;
    }
    return line;
  }

  Files& next() {
    std::lock_guard<std::mutex> lock(mu_);
    return *next_;
  }

  // Records call; the errno it is to fail with, or 0.
  int record(FileCall call) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = hooks_.find(static_cast<int>(calls_.size()) + 1); it != hooks_.end()) hook = it->second;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mu_);
    if (journal_ != nullptr) journal_->add(text(call));
    calls_.push_back(call);
    if (auto it = nthFaults_.find(static_cast<int>(calls_.size())); it != nthFaults_.end()) return it->second;
    for (Fault& f : faults_) {
      if (f.op != call.op || (!f.path.empty() && f.path != call.path) || f.times == 0) continue;
      if (f.times > 0) --f.times;
      return f.err;
    }
    return 0;
  }

  mutable std::mutex mu_;
  Files* next_;                                 // guarded by mu_
  InertFiles inert_;                            // guarded by mu_
  CallJournal* journal_ = nullptr;              // guarded by mu_
  std::vector<FileCall> calls_;                 // guarded by mu_
  std::vector<Fault> faults_;                   // guarded by mu_
  std::map<int, int> nthFaults_;                // call number -> errno; guarded by mu_
  std::map<int, std::function<void()>> hooks_;  // call number -> what runs first; guarded by mu_
};

struct ProcessStart {
  std::string program;
  std::string workingDir;
  std::vector<std::string> args;
  bool operator==(const ProcessStart&) const = default;
};

// Records every start and starts nothing: a start succeeds with the next
// made-up process id, or fails as scripted with the text the real start
// gives for that errno. A run gives what was scripted for its program (by
// default an exit with status 0 and no output); a started process runs
// until a test ends it. Safe to share between threads.
class FakeProcesses : public Processes {
 public:
  static constexpr int kAlways = -1;

  // Every later run of program gives outcome (or, when `answer` is set, what
  // it gives for the arguments).
  void onRun(const std::string& program, commandRun outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    runAnswers_[program] = [outcome](const std::vector<std::string>&) { return Result<commandRun>(outcome); };
  }
  void onRun(const std::string& program, std::function<Result<commandRun>(const std::vector<std::string>&)> answer) {
    std::lock_guard<std::mutex> lock(mu_);
    runAnswers_[program] = std::move(answer);
  }
  // The runs asked for, in order, with the environment each was given
  // (empty when it inherits ours).
  struct Run {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    bool ownEnvironment = false;
  };
  std::vector<Run> runs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }
  // From now on status(pid) tells that pid ended with exitStatus (or, with
  // signal set, by that signal); other pids run.
  void end(int pid, int exitStatus, int signal = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    processState state;
    state.Status = exitStatus;
    state.Signal = signal;
    ended_[pid] = state;
  }
  // The same from the first status(pid) at which due() holds (called with
  // this fake's lock held: it must not call into this fake).
  void endWhen(int pid, std::function<bool()> due, int exitStatus, int signal = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    processState state;
    state.Status = exitStatus;
    state.Signal = signal;
    pendingEnds_[pid] = {std::move(due), state};
  }
  int lastPid() const {
    std::lock_guard<std::mutex> lock(mu_);
    return nextPid_ - 1;
  }

  // The next `times` starts of program (any program when empty) fail with
  // err; kAlways: every such start.
  void failOn(std::string program, int err, int times = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(Fault{std::move(program), err, times});
  }
  // Each start is also added to journal (which must outlive this fake) as
  // "start PROGRAM DIR [ARGS]".
  void journalTo(CallJournal* journal) {
    std::lock_guard<std::mutex> lock(mu_);
    journal_ = journal;
  }
  // Every start asked for, the failed ones included.
  std::vector<ProcessStart> starts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }

  Result<int> startDetached(const std::string& program, const std::string& workingDir,
                            const std::vector<std::string>& args) override {
    std::lock_guard<std::mutex> lock(mu_);
    starts_.push_back(ProcessStart{program, workingDir, args});
    if (journal_ != nullptr) journal_->add("start " + program + " " + workingDir + " " + listText(args));
    for (Fault& f : faults_) {
      if ((!f.program.empty() && f.program != program) || f.times == 0) continue;
      if (f.times > 0) --f.times;
      return errnoError("start " + program, f.err);
    }
    return nextPid_++;
  }

  Result<commandRun> run(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>* environment, std::chrono::milliseconds) override {
    std::function<Result<commandRun>(const std::vector<std::string>&)> answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      runs_.push_back(
          Run{program, args, environment ? *environment : std::vector<std::string>{}, environment != nullptr});
      if (journal_ != nullptr) journal_->add("run " + program + " " + listText(args));
      if (auto it = runAnswers_.find(program); it != runAnswers_.end()) answer = it->second;
    }
    if (answer) return answer(args);
    commandRun ok;
    ok.Status = 0;
    return ok;
  }

  // Records the signal; SIGTERM and SIGKILL end the process (a negative pid:
  // the group it leads, taken as that one process). Signal 0 fails once the
  // process ended.
  Error signal(int pid, int sig) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (journal_ != nullptr) journal_->add("signal " + std::to_string(pid) + " " + std::to_string(sig));
    const int process = pid < 0 ? -pid : pid;
    if (sig == 0 && ended_.contains(process)) return errnoError("kill " + std::to_string(pid), ESRCH);
    if (sig == 15 || sig == 9) {
      processState state;
      state.Signal = sig;
      ended_.emplace(process, state);
    }
    return {};
  }

  processState status(int pid) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = pendingEnds_.find(pid); it != pendingEnds_.end() && it->second.first()) {
      ended_.emplace(pid, it->second.second);
      pendingEnds_.erase(it);
    }
    if (auto it = ended_.find(pid); it != ended_.end()) return it->second;
    processState running;
    running.Running = true;
    return running;
  }

 private:
  struct Fault {
    std::string program;
    int err;
    int times;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::function<Result<commandRun>(const std::vector<std::string>&)>> runAnswers_;  // guarded
  std::vector<Run> runs_;                                                                                 // guarded
  std::map<int, processState> ended_;                                                                     // guarded
  std::map<int, std::pair<std::function<bool()>, processState>> pendingEnds_;                             // guarded
  CallJournal* journal_ = nullptr;    // guarded by mu_
  std::vector<ProcessStart> starts_;  // guarded by mu_
  std::vector<Fault> faults_;         // guarded by mu_
  int nextPid_ = 31000;               // guarded by mu_
};

// All the fakes, with an Os view over them; the file calls and starts go
// into one journal.
struct FakeOs {
  FakeOs() {
    files.journalTo(&journal);
    processes.journalTo(&journal);
  }
  FakeOs(const FakeOs&) = delete;
  FakeOs& operator=(const FakeOs&) = delete;

  CallJournal journal;
  FakeEnv env;
  FakeHost host;
  FakeClock clock;
  FakeFiles files;
  FakeProcesses processes;
  Os os{env, host, clock, files, processes};
};

}  // namespace tessel::testing
