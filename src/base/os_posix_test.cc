// The real file and process operations of the machine seam, in a temporary
// directory, and the fakes that tests fail steps with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/os.h"
#include "support/fake_os.h"
#include "support/temp_dir.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using testing::FakeFiles;
using testing::FakeProcesses;
using testing::FileCall;
using testing::FileOp;
using testing::ProcessStart;
using testing::readWholeFile;
using testing::ScopedTempDir;

Files& realFiles() { return realOs().files; }

uint32_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mode & 07777) : 0;
}

// Sets the file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The copy gets exactly the mode asked for, whatever the file-creation mask,
// replaces an existing file and makes the missing folders on the way.
TEST(FilesTest, CopyReplacesTheDestinationWithExactMode) {
  ScopedTempDir tmp;
  ScopedUmask mask(077);
  const std::string src = tmp.write("new-agent", std::string(200000, 'n'));
  for (const std::string& dest : {tmp.write("bin/agent", "old agent"), tmp.file("deep/er/agent")}) {
    ASSERT_FALSE(realFiles().copyFile(src, dest, 0751)) << dest;
    EXPECT_EQ(readWholeFile(dest), std::string(200000, 'n')) << dest;
    EXPECT_EQ(modeOf(dest), 0751u) << dest;
    EXPECT_FALSE(fs::exists(dest + ".part")) << dest;
  }
}

// A link planted at the ".part" name must not make the copy write into the
// file it points to (the helper runs as root in folders others may share).
TEST(FilesTest, CopyNeverWritesThroughAPlantedPart) {
  ScopedTempDir tmp;
  const std::string victim = tmp.write("victim", "precious");
  const std::string dest = tmp.file("agent");
  fs::create_symlink(victim, dest + ".part");
  ASSERT_FALSE(realFiles().copyFile(tmp.write("src", "new"), dest, 0755));
  EXPECT_EQ(readWholeFile(victim), "precious");
  EXPECT_EQ(readWholeFile(dest), "new");
  fs::create_hard_link(victim, dest + ".part");
  ASSERT_FALSE(realFiles().copyFile(tmp.file("src"), dest, 0755));
  EXPECT_EQ(readWholeFile(victim), "precious");
}

// Whichever step fails, the destination keeps what it held and no ".part"
// file is left behind.
TEST(FilesTest, FailedCopyLeavesTheDestinationAlone) {
  ScopedTempDir tmp;
  const std::string src = tmp.write("src", "new");
  tmp.write("blocker", "a file where a folder is expected");
  tmp.write("full-dir/entry", "x");
  fs::create_directories(tmp.file("src-dir"));
  tmp.write("dest1", "old");
  tmp.write("dest2", "old");
  struct Case {
    const char* name;
    std::string src;
    std::string dest;
    std::string wantError;
  } cases[] = {
      {"source missing", tmp.file("gone"), tmp.file("dest1"),
       "open " + tmp.file("gone") + ": No such file or directory"},
      {"source unreadable part-way", tmp.file("src-dir"), tmp.file("dest2"),
       "read " + tmp.file("src-dir") + ": Is a directory"},
      {"folder blocked", src, tmp.file("blocker/dest"), "mkdir " + tmp.file("blocker") + ": Not a directory"},
      {"destination cannot be replaced", src, tmp.file("full-dir"),
       "rename " + tmp.file("full-dir.part") + " to " + tmp.file("full-dir") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    const bool wasFile = fs::is_regular_file(c.dest);
    Error err = realFiles().copyFile(c.src, c.dest, 0755);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.wantError) << c.name;
    if (wasFile) {
      EXPECT_EQ(readWholeFile(c.dest), "old") << c.name;
    }
    EXPECT_FALSE(fs::exists(c.dest + ".part")) << c.name;
  }
  EXPECT_EQ(readWholeFile(tmp.file("full-dir/entry")), "x");
}

TEST(FilesTest, RenameReplacesAnExistingFile) {
  ScopedTempDir tmp;
  const std::string from = tmp.write("agent", "running agent");
  const std::string to = tmp.write("agent.bak", "backup of an earlier update");
  ASSERT_FALSE(realFiles().rename(from, to));
  EXPECT_EQ(readWholeFile(to), "running agent");
  EXPECT_FALSE(fs::exists(from));
  Error err = realFiles().rename(from, to);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "rename " + from + " to " + to + ": No such file or directory");
}

// stat describes a symbolic link itself; remove takes the link, not its
// target.
TEST(FilesTest, StatAndRemoveTreatALinkAsItself) {
  ScopedTempDir tmp;
  const std::string file = tmp.write("agent", "12345");
  ASSERT_EQ(::chmod(file.c_str(), 04750), 0);
  const std::string link = tmp.file("link");
  fs::create_symlink(file, link);

  Result<FileStatus> st = realFiles().stat(file);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->isRegular());
  EXPECT_EQ(st->mode, 04750u);
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(st->owner, static_cast<uint32_t>(::getuid()));
  EXPECT_EQ(st->group, static_cast<uint32_t>(::getgid()));
  Result<FileStatus> linkSt = realFiles().stat(link);
  ASSERT_TRUE(linkSt);
  EXPECT_TRUE(linkSt->isSymlink());
  Result<FileStatus> dirSt = realFiles().stat(tmp.path());
  ASSERT_TRUE(dirSt);
  EXPECT_TRUE(dirSt->isDirectory());

  ASSERT_FALSE(realFiles().remove(link));
  EXPECT_EQ(readWholeFile(file), "12345");
  ASSERT_FALSE(realFiles().remove(file));
  Error removeErr = realFiles().remove(file);
  ASSERT_TRUE(removeErr);
  EXPECT_EQ(removeErr.message(), "remove " + file + ": No such file or directory");
  Result<FileStatus> gone = realFiles().stat(file);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "stat " + file + ": No such file or directory");
}

// Waits up to ten seconds for a child of ours; its exit status, or -1.
int waitForExit(int pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// What this test process sets up that a started process must not inherit: a
// descriptor without close-on-exec, blocked stop signals, ignored SIGINT and
// SIGPIPE. All undone at scope end.
class InheritanceBait {
 public:
  static constexpr int kLeakedFd = 47;
  InheritanceBait() {
    int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: on purpose
    ::dup2(fd, kLeakedFd);
    ::close(fd);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stops, &oldMask_);
    oldPipe_ = ::signal(SIGPIPE, SIG_IGN);
    oldInt_ = ::signal(SIGINT, SIG_IGN);
  }
  ~InheritanceBait() {
    ::signal(SIGINT, oldInt_);
    ::signal(SIGPIPE, oldPipe_);
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::close(kLeakedFd);
  }

 private:
  sigset_t oldMask_;
  sighandler_t oldPipe_;
  sighandler_t oldInt_;
};

// A started process sees the working directory asked for and our
// environment, and nothing else of ours: no descriptor beyond the three
// standard ones (all on /dev/null), no blocked and no ignored signal. Else a
// restarted agent could not be stopped, or would keep our sockets open.
TEST(ProcessesTest, DetachedStartGetsACleanSlate) {
  ScopedTempDir tmp;
  fs::create_directories(tmp.file("work"));
  const std::string out = tmp.path();
  ::setenv("TESSEL_PROBE", "probe value", 1);
  Result<int> pid = newError("not started");
  {
    InheritanceBait bait;
    pid = realOs().processes.startDetached(
        "/bin/sh", tmp.file("work"),
        {"-c", "pwd > '" + out + "/cwd'; printf %s \"$TESSEL_PROBE\" > '" + out + "/env'; ls /proc/self/fd > '" + out +
                   "/fds'; for fd in 0 1 2; do [ /proc/$$/fd/$fd -ef /dev/null ] && std=\"$std$fd\"; done; echo "
                   "\"$std\" > '" +
                   out + "/std'"});
  }
  ::unsetenv("TESSEL_PROBE");
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(waitForExit(*pid), 0);
  EXPECT_EQ(readWholeFile(out + "/cwd"), fs::canonical(tmp.file("work")).string() + "\n");
  EXPECT_EQ(readWholeFile(out + "/env"), "probe value");
  // 3 is the folder that ls itself reads.
  EXPECT_EQ(readWholeFile(out + "/fds"), "0\n1\n2\n3\n");
  EXPECT_EQ(readWholeFile(out + "/std"), "012\n") << "the standard streams on /dev/null";

  // The signals are seen by a program started directly: a shell would clear
  // its signal mask itself.
  {
    InheritanceBait bait;
    pid = realOs().processes.startDetached("/bin/cp", "", {"/proc/self/status", out + "/status"});
  }
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(waitForExit(*pid), 0);
  const std::string status = readWholeFile(out + "/status");
  ASSERT_NE(status.find("SigBlk:"), std::string::npos) << status;
  uint64_t blocked = 1, ignored = 1;
  ASSERT_EQ(
      std::sscanf(status.c_str() + status.find("SigBlk:"), "SigBlk: %" SCNx64 " SigIgn: %" SCNx64, &blocked, &ignored),
      2)
      << status;
  EXPECT_EQ(blocked, 0u);
  // Only the signals 1 to 31: posix_spawn leaves the C library's two
  // internal signals (32 and 33) ignored, and the library of the started
  // program installs its own handlers for them.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << std::hex << ignored;
}

// A name without "/" is looked up on PATH; a blank working directory keeps
// ours.
TEST(ProcessesTest, NameOnPathAndBlankWorkingDirectory) {
  ScopedTempDir tmp;
  Result<int> pid = realOs().processes.startDetached("sh", " ", {"-c", "pwd > '" + tmp.file("cwd") + "'"});
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(waitForExit(*pid), 0);
  EXPECT_EQ(readWholeFile(tmp.file("cwd")), fs::current_path().string() + "\n");
}

// Failures show at once, as the start's own error.
TEST(ProcessesTest, StartFailuresAreReported) {
  ScopedTempDir tmp;
  const std::string plain = tmp.write("not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string workingDir;
    std::string wantError;
  } cases[] = {
      {tmp.file("missing"), "", "start " + tmp.file("missing") + ": No such file or directory"},
      {"skarvo-tessel-no-such-program", "", "start skarvo-tessel-no-such-program: No such file or directory"},
      {plain, "", "start " + plain + ": Permission denied"},
      {"/bin/sh", tmp.file("no-such-dir"),
       "start /bin/sh: working directory " + tmp.file("no-such-dir") + ": No such file or directory"},
      {"/bin/sh", plain, "start /bin/sh: working directory " + plain + ": Not a directory"},
      {tmp.file("missing"), tmp.path(), "start " + tmp.file("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<int> pid = realOs().processes.startDetached(c.program, c.workingDir, {"-c", "true"});
    ASSERT_FALSE(pid) << c.program;
    EXPECT_EQ(pid.error().message(), c.wantError);
  }
}

// A second name for a file, and its refusal to replace one; a directory
// flushed to the disk, and one that is not there.
TEST(FilesTest, LinkAndSyncDirectory) {
  ScopedTempDir tmp;
  const std::string agent = tmp.write("agent", "old agent");
  const std::string backup = tmp.file("agent.bak.part");
  ASSERT_FALSE(realFiles().link(agent, backup));
  struct stat a, b;
  ASSERT_EQ(::stat(agent.c_str(), &a), 0);
  ASSERT_EQ(::stat(backup.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(b.st_nlink, 2u);

  const std::string other = tmp.write("other", "x");
  struct Case {
    std::string existing;
    std::string to;
    std::string wantError;
  } linkCases[] = {
      {agent, other, "link " + agent + " to " + other + ": File exists"},
      {tmp.file("gone"), tmp.file("gone2"),
       "link " + tmp.file("gone") + " to " + tmp.file("gone2") + ": No such file or directory"},
  };
  for (const Case& c : linkCases) {
    Error err = realFiles().link(c.existing, c.to);
    ASSERT_TRUE(err) << c.to;
    EXPECT_EQ(err.message(), c.wantError);
  }
  EXPECT_EQ(readWholeFile(other), "x");

  EXPECT_FALSE(realFiles().syncDirectory(tmp.path()));
  struct SyncCase {
    std::string dir;
    std::string wantError;
  } syncCases[] = {
      {tmp.file("missing"), "sync " + tmp.file("missing") + ": No such file or directory"},
      {agent, "sync " + agent + ": Not a directory"},
  };
  for (const SyncCase& c : syncCases) {
    Error err = realFiles().syncDirectory(c.dir);
    ASSERT_TRUE(err) << c.dir;
    EXPECT_EQ(err.message(), c.wantError);
  }
}

// A note for a watcher: made private, emptied before each write, never
// written through a link planted at its name nor into a pipe nobody reads.
TEST(FilesTest, WriteFile) {
  ScopedTempDir tmp;
  ScopedUmask mask(022);
  const std::string note = tmp.file("request");
  ASSERT_FALSE(realFiles().writeFile(note, "a longer first text\n"));
  ASSERT_FALSE(realFiles().writeFile(note, "restart\n"));
  EXPECT_EQ(readWholeFile(note), "restart\n");
  EXPECT_EQ(modeOf(note), 0600u);

  const std::string victim = tmp.write("victim", "keep");
  fs::create_symlink(victim, tmp.file("planted"));
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string wantError;
  } cases[] = {
      {tmp.file("planted"), "write " + tmp.file("planted") + ": Too many levels of symbolic links"},
      {tmp.file("fifo"), "write " + tmp.file("fifo") + ": No such device or address"},
      {tmp.file("missing/request"), "write " + tmp.file("missing/request") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    Error err = realFiles().writeFile(c.path, "restart\n");
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.message(), c.wantError);
  }
  EXPECT_EQ(readWholeFile(victim), "keep");
}

// A program run to its end: its output, how it ended, the environment it was
// given, and the time limit, which holds even against a program that never
// stops writing.
TEST(ProcessesTest, RunReportsHowTheProgramEnded) {
  ::setenv("TESSEL_PROBE", "ours", 1);
  const std::vector<std::string> own = {"PATH=/usr/bin:/bin", "FOO=x"};
  const std::string probe = R"(printf '%s|%s' "${FOO-unset}" "${TESSEL_PROBE-unset}")";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    const std::vector<std::string>* environment;
    std::chrono::milliseconds timeout;
    int status;
    int signal;
    bool timedOut;
    std::string output;
  } cases[] = {
      {"output and exit status",
       "/bin/sh",
       {"-c", "echo one; echo two; exit 3"},
       nullptr,
       std::chrono::seconds(10),
       3,
       0,
       false,
       "one\ntwo\n"},
      {"name on PATH, no output", "true", {}, nullptr, std::chrono::seconds(10), 0, 0, false, ""},
      {"killed by a signal",
       "/bin/sh",
       {"-c", "echo before; kill -TERM $$"},
       nullptr,
       std::chrono::seconds(10),
       -1,
       SIGTERM,
       false,
       "before\n"},
      {"standard error not captured",
       "/bin/sh",
       {"-c", "echo out; echo err >&2"},
       nullptr,
       std::chrono::seconds(10),
       0,
       0,
       false,
       "out\n"},
      {"standard input empty", "/bin/cat", {}, nullptr, std::chrono::seconds(10), 0, 0, false, ""},
      {"environment replaced", "/bin/sh", {"-c", probe}, &own, std::chrono::seconds(10), 0, 0, false, "x|unset"},
      {"environment inherited", "/bin/sh", {"-c", probe}, nullptr, std::chrono::seconds(10), 0, 0, false, "unset|ours"},
      {"output bounded",
       "/usr/bin/head",
       {"-c", "70000", "/dev/zero"},
       nullptr,
       std::chrono::seconds(10),
       0,
       0,
       false,
       std::string(Processes::kMaxCommandOutput, '\0')},
      // At the limit the program gets SIGTERM first; SIGKILL only when it
      // ignores that.
      {"time limit", "/bin/sleep", {"5"}, nullptr, std::chrono::milliseconds(200), -1, SIGTERM, true, ""},
      {"time limit, SIGTERM ignored",
       "/bin/sh",
       {"-c", "trap '' TERM; echo begun; exec sleep 5"},
       nullptr,
       std::chrono::milliseconds(200),
       -1,
       SIGKILL,
       true,
       "begun\n"},
      // Without the limit holding, this would end after 3 s by itself.
      {"time limit while writing",
       "/usr/bin/timeout",
       {"3", "/usr/bin/yes"},
       nullptr,
       std::chrono::milliseconds(200),
       -1,
       SIGTERM,
       true,
       ""},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    Result<commandRun> ran = realOs().processes.run(c.program, c.args, c.environment, c.timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().message();
    EXPECT_EQ(ran->Status, c.status) << c.name;
    EXPECT_EQ(ran->Signal, c.signal) << c.name;
    EXPECT_EQ(ran->TimedOut, c.timedOut) << c.name;
    if (std::string_view(c.name) == "time limit while writing") {
      EXPECT_EQ(ran->Output.size(), Processes::kMaxCommandOutput) << c.name;
    } else {
      EXPECT_EQ(ran->Output, c.output) << c.name;
    }
    EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
  }
  ::unsetenv("TESSEL_PROBE");
}

TEST(ProcessesTest, RunStartFailures) {
  ScopedTempDir tmp;
  const std::string plain = tmp.write("not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string wantError;
  } cases[] = {
      {tmp.file("missing"), "start " + tmp.file("missing") + ": No such file or directory"},
      {"skarvo-tessel-no-such-program", "start skarvo-tessel-no-such-program: No such file or directory"},
      {plain, "start " + plain + ": Permission denied"},
  };
  for (const Case& c : cases) {
    Result<commandRun> ran = realOs().processes.run(c.program, {"--version"}, nullptr, std::chrono::seconds(10));
    ASSERT_FALSE(ran) << c.program;
    EXPECT_EQ(ran.error().message(), c.wantError);
  }
}

// Polls status(pid) until it no longer runs, for up to ten seconds.
processState statusOnceEnded(int pid) {
  processState state = realOs().processes.status(pid);
  for (int i = 0; i < 1000 && state.Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = realOs().processes.status(pid);
  }
  return state;
}

// A child of ours runs until it ends and is then reaped with its exit status
// or signal; of other processes only whether they exist is known.
TEST(ProcessesTest, StatusAndSignalOfAStartedChild) {
  Processes& processes = realOs().processes;
  Result<int> exits = processes.startDetached("/bin/sh", "", {"-c", "read _ < /dev/null; sleep 0.2; exit 3"});
  ASSERT_TRUE(exits) << exits.error().message();
  EXPECT_TRUE(processes.status(*exits).Running);
  processState ended = statusOnceEnded(*exits);
  EXPECT_FALSE(ended.Running);
  EXPECT_EQ(ended.Status, 3);
  EXPECT_EQ(ended.Signal, 0);
  // Reaped: now it is a process that does not exist.
  ended = processes.status(*exits);
  EXPECT_FALSE(ended.Running);
  EXPECT_EQ(ended.Status, -1);

  Result<int> sleeper = processes.startDetached("/bin/sleep", "", {"30"});
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  EXPECT_TRUE(processes.status(*sleeper).Running);
  ASSERT_FALSE(processes.signal(*sleeper, SIGTERM));
  ended = statusOnceEnded(*sleeper);
  EXPECT_FALSE(ended.Running);
  EXPECT_EQ(ended.Status, -1);
  EXPECT_EQ(ended.Signal, SIGTERM);

  Error err = processes.signal(*sleeper, SIGTERM);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "kill " + std::to_string(*sleeper) + ": No such process");
  for (int pid : {0, -1}) {
    err = processes.signal(pid, SIGTERM);
    ASSERT_TRUE(err) << pid;
    EXPECT_EQ(err.message(), "kill " + std::to_string(pid) + ": No such process");
    EXPECT_FALSE(processes.status(pid).Running) << pid;
  }
}

// Pid the file names, once it holds one (a background child writes it).
int pidIn(const std::string& file) {
  for (int i = 0; i < 500; ++i) {
    if (int pid = std::atoi(readWholeFile(file).c_str()); pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// A program that leaves a child holding its output: the run ends when the
// program does, with its output, and the child goes with it. A started
// process leads its own group, which ends as a whole.
TEST(ProcessesTest, ProcessGroupsEndWhole) {
  ScopedTempDir tmp;
  const std::string child = tmp.file("child");
  const auto start = std::chrono::steady_clock::now();
  Result<commandRun> ran = realOs().processes.run(
      "/bin/sh", {"-c", "sleep 30 & echo $! > '" + child + "'; echo 2.0.0; exit 0"}, nullptr, std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->Status, 0);
  EXPECT_FALSE(ran->TimedOut);
  EXPECT_EQ(ran->Output, "2.0.0\n");
  EXPECT_LT(took, std::chrono::seconds(3));
  int sleeper = pidIn(child);
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(realOs().processes.status(sleeper).Running) << "the child outlived the run";

  // The same child when the run times out.
  ran = realOs().processes.run("/bin/sh", {"-c", "sleep 30 & echo $! > '" + child + "'; wait"}, nullptr,
                               std::chrono::milliseconds(300));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->TimedOut);
  sleeper = pidIn(child);
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(realOs().processes.status(sleeper).Running) << "the child outlived the time-out";

  ::unlink(child.c_str());
  Result<int> leader =
      realOs().processes.startDetached("/bin/sh", "", {"-c", "sleep 30 & echo $! > '" + child + "'; wait"});
  ASSERT_TRUE(leader) << leader.error().message();
  sleeper = pidIn(child);
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(::getpgid(*leader), *leader);
  EXPECT_EQ(::getpgid(sleeper), *leader);
  EXPECT_NE(::getpgid(*leader), ::getpgrp());
  ASSERT_FALSE(realOs().processes.signal(-*leader, SIGTERM));
  EXPECT_EQ(statusOnceEnded(*leader).Signal, SIGTERM);
  for (int i = 0; i < 500 && realOs().processes.status(sleeper).Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(realOs().processes.status(sleeper).Running);
}

TEST(ProcessesTest, StatusOfOtherProcesses) {
  Processes& processes = realOs().processes;
  processState init = processes.status(1);
  EXPECT_TRUE(init.Running);
  EXPECT_EQ(init.Status, -1);
  // A pid above the kernel's largest is never in use.
  EXPECT_FALSE(processes.status(1 << 23).Running);

  // A zombie that is not our child (its parent, a process of ours that then
  // turns into sleep, never reaps it) has ended.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (::write(fds[1], &child, sizeof child) != static_cast<ssize_t>(sizeof child)) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ::close(fds[1]);
  struct EndsAtScopeEnd {
    pid_t pid;
    ~EndsAtScopeEnd() {
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } ends{parent};
  pid_t zombie = 0;
  const bool read = ::read(fds[0], &zombie, sizeof zombie) == static_cast<ssize_t>(sizeof zombie);
  ::close(fds[0]);
  ASSERT_TRUE(read);
  bool isZombie = false;
  for (int i = 0; i < 1000 && !isZombie; ++i) {
    const std::string stat = readWholeFile("/proc/" + std::to_string(zombie) + "/stat");
    isZombie = stat.find(") Z ") != std::string::npos;
    if (!isZombie) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(isZombie);
  EXPECT_FALSE(processes.status(zombie).Running);
  EXPECT_TRUE(processes.status(parent).Running);
  ASSERT_FALSE(processes.signal(parent, SIGKILL));
  processState ended = statusOnceEnded(parent);
  EXPECT_EQ(ended.Signal, SIGKILL);
}

// The id is the asking process's own: a forked child (and its own child)
// never reports the one its parent had already asked for.
TEST(HostTest, PidIsTheProcessOwnAfterAFork) {
  const Host& host = realOs().host;
  EXPECT_EQ(host.pid(), ::getpid());
  EXPECT_EQ(host.pid(), ::getpid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (host.pid() != ::getpid()) ::_exit(1);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(host.pid() == ::getpid() ? 0 : 1);
    int status = 0;
    if (grandchild < 0 || ::waitpid(grandchild, &status, 0) != grandchild) ::_exit(2);
    ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 && host.pid() == ::getpid() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child, 3: the grandchild reported another process's id";
  EXPECT_EQ(host.pid(), ::getpid());
}

// The fake fails exactly the step a test chooses, with the real call's text,
// and lets the others through to the real file system.
TEST(FakeFilesTest, FailsTheChosenStep) {
  ScopedTempDir tmp;
  const std::string agent = tmp.write("agent", "old");
  const std::string backup = tmp.file("agent.bak");
  FakeFiles files;
  files.failOn(FileOp::kRename, agent, ETXTBSY, 2);
  files.failCall(5, EIO);
  for (int i = 0; i < 2; ++i) {
    Error err = files.rename(agent, backup);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "rename " + agent + " to " + backup + ": Text file busy");
    EXPECT_TRUE(fs::exists(agent));
  }
  ASSERT_FALSE(files.rename(agent, backup));
  EXPECT_EQ(readWholeFile(backup), "old");
  ASSERT_TRUE(files.stat(backup));
  Result<FileStatus> fifth = files.stat(backup);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message(), "stat " + backup + ": Input/output error");
  EXPECT_EQ(files.calls(), (std::vector<FileCall>{{FileOp::kRename, agent, backup},
                                                  {FileOp::kRename, agent, backup},
                                                  {FileOp::kRename, agent, backup},
                                                  {FileOp::kStat, backup},
                                                  {FileOp::kStat, backup}}));

  files.failOn(FileOp::kCopy, "", ENOSPC, FakeFiles::kAlways);
  for (int i = 0; i < 3; ++i) {
    Error err = files.copyFile(backup, agent, 0755);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "open " + backup + ": No space left on device");
  }
  EXPECT_FALSE(fs::exists(agent));
}

TEST(FakeProcessesTest, FailsTheChosenStartAndStartsNothing) {
  FakeProcesses processes;
  processes.failOn("systemctl", ENOENT);
  Result<int> first = processes.startDetached("systemctl", "", {"restart", "skarvo-tessel"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "start systemctl: No such file or directory");
  Result<int> second = processes.startDetached("systemctl", "/", {"restart", "skarvo-tessel"});
  ASSERT_TRUE(second);
  Result<int> third = processes.startDetached("/opt/agent", "/srv", {});
  ASSERT_TRUE(third);
  EXPECT_NE(*second, *third);
  EXPECT_EQ(processes.starts(), (std::vector<ProcessStart>{{"systemctl", "", {"restart", "skarvo-tessel"}},
                                                           {"systemctl", "/", {"restart", "skarvo-tessel"}},
                                                           {"/opt/agent", "/srv", {}}}));
}

}  // namespace
}  // namespace tessel
