#include "diag/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_os.h"
#include "support/log_messages.h"
#include "support/planted_files.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace tessel {
namespace {

using testing::FakeOs;
using testing::readWholeFile;
using testing::ScopedTempDir;
using testing::ScopedTimeZone;

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("blocker", "a regular file where a directory is expected");
    fs::create_directories(tmp.file("bin"));
    fs::create_directories(tmp.file("scratch"));
  }
  ScopedTempDir tmp;
  FakeOs f;
};

TEST_F(LogTest, PathFallsBackThroughTheCandidates) {
  struct Case {
    const char* name;
    std::string stateDir;  // KORVA_AGENT_STATE_DIR
    std::string exe;       // "" : the executable path cannot be determined
    std::string tmpdir;    // TMPDIR
    std::string want;
  } cases[] = {
      {"state directory is created", tmp.file("state/deep"), tmp.file("bin/agent"), tmp.file("scratch"),
       tmp.file("state/deep/skarvo-tessel.log")},
      {"state directory not creatable", tmp.file("blocker/state"), tmp.file("bin/agent"), tmp.file("scratch"),
       tmp.file("bin/skarvo-tessel.log")},
      {"log in the state directory not openable", tmp.file("taken"), tmp.file("bin/agent"), tmp.file("scratch"),
       tmp.file("bin/skarvo-tessel.log")},
      {"executable folder missing", tmp.file("blocker/state"), tmp.file("gone/agent"), tmp.file("scratch") + "/",
       tmp.file("scratch/skarvo-tessel.log")},
      {"log beside the executable not openable", tmp.file("blocker/state"), tmp.file("taken/agent"),
       tmp.file("scratch"), tmp.file("scratch/skarvo-tessel.log")},
      {"executable unknown", tmp.file("blocker/state"), "", tmp.file("scratch"), tmp.file("scratch/skarvo-tessel.log")},
      {"TMPDIR unset", tmp.file("blocker/state"), "", "", "/tmp/skarvo-tessel.log"},
  };
  // A directory in place of the log file makes that candidate fail even for root.
  fs::create_directories(tmp.file("taken/skarvo-tessel.log"));
  for (const Case& c : cases) {
    f.env.set("KORVA_AGENT_STATE_DIR", c.stateDir);
    f.env.set("TMPDIR", c.tmpdir);
    if (c.exe.empty()) {
      f.host.executable = newError("no executable");
    } else {
      f.host.executable = c.exe;
    }
    EXPECT_EQ(updateLogPath(f.os), c.want) << c.name;
  }
  // The trial open leaves an empty log; the last candidate is not tried, and
  // no directory is made for the executable.
  EXPECT_EQ(readWholeFile(tmp.file("state/deep/skarvo-tessel.log")), "");
  EXPECT_TRUE(fs::exists(tmp.file("bin/skarvo-tessel.log")));
  EXPECT_FALSE(fs::exists(tmp.file("scratch/skarvo-tessel.log")));
  EXPECT_FALSE(fs::exists(tmp.file("gone")));
}

TEST_F(LogTest, LineHasTheExactPrefixInLocalTime) {
  ScopedTimeZone zone("ABC-1:30");  // 90 minutes east of UTC
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
  f.host.processId = 31337;
  // 2025-03-01T23:00:00.9999Z: the milliseconds are cut, and the local date
  // has already moved on.
  f.clock.setWall(std::chrono::system_clock::time_point(std::chrono::seconds(1740870000)) +
                  std::chrono::microseconds(999900));
  updateLog(f.os, "heartbeat", "GET https://a/b?x=1 failed");
  f.clock.advance(std::chrono::milliseconds(5));
  // Written as given: no placeholders expanded; a line feed cannot start a
  // line of its own.
  updateLog(f.os, "helper", "100% done\nhubURL=https://h second");

  EXPECT_EQ(readWholeFile(tmp.file("state/skarvo-tessel.log")),
            "[2025-03-02 00:30:00.999] [heartbeat] [pid=31337] GET [redacted-url] failed\n"
            "[2025-03-02 00:30:01.004] [helper] [pid=31337] 100% done?hubURL=[redacted-url] second\n");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("state/skarvo-tessel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log is the agent's alone";
  // The state directory the agent made itself holds the update's records.
  ASSERT_EQ(::stat(tmp.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Whoever controls a text the agent logs (the hub's version, its errors)
// must not be able to forge a line such as the helper's success, nor make one
// line as long as it likes.
TEST_F(LogTest, MessagesAreCleanedAndCut) {
  ScopedTimeZone utc("UTC0");
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
  const std::string forged = "[2025-03-01 12:00:00.000] [helper] [pid=4242] === runUpdateHelper SUCCESS ===";
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  } cases[] = {
      {"a forged line", "2.0.0\n" + forged + "\n", "2.0.0?" + forged + "?"},
      {"other controls", "a\rb\x1b[2Jc\td\x7f", "a?b?[2Jc?d?"},
      {"C1 control and invalid UTF-8", "caf\xff \xc2\x9b\xe2\x80\xae", "caf? ??"},
      {"line separators and bidirectional controls", "1.0\u20282.0\u2029\u200e\u200f\u202a\u202e\u2066\u2069\u061c",
       "1.0?2.0????????"},
      {"printable text kept", "checksum \u2014 ok \u2713", "checksum \u2014 ok \u2713"},
      {"a long message cut", std::string(1 << 20, 'v'), std::string(kLogMessageMaxBytes, 'v') + "\u2026"},
  };
  for (const Case& c : cases) updateLog(f.os, "hub", c.message);

  std::istringstream in(readWholeFile(tmp.file("state/skarvo-tessel.log")));
  const std::string prefix = "[2025-03-01 12:00:00.000] [hub] [pid=4242] ";
  for (const Case& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << c.name;
    EXPECT_EQ(line, prefix + c.want) << c.name;
  }
  EXPECT_TRUE(in.peek() == EOF) << "one line per message";
}

// Past the cap the file becomes the older generation and the line begins a
// fresh one; the next rotation replaces that generation, so the two files
// never hold more than twice the cap. A line that fits exactly is kept.
TEST_F(LogTest, RotatesAtTheCap) {
  ScopedTimeZone utc("UTC0");
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
  auto line = [](char c, size_t length = 100) {
    return "[2025-03-01 12:00:00.000] [t] [pid=4242] " + std::string(length, c) + "\n";
  };
  testing::ScopedLogCap cap(3 * line('a').size());
  const std::string log = tmp.file("state/skarvo-tessel.log");
  const std::string older = log + ".1";
  auto write = [&](char c, size_t length = 100) { updateLog(f.os, "t", std::string(length, c)); };

  for (char c : {'a', 'b', 'c'}) write(c);
  EXPECT_EQ(readWholeFile(log), line('a') + line('b') + line('c'));
  EXPECT_FALSE(fs::exists(older));

  for (char c : {'d', 'e', 'f'}) write(c);
  EXPECT_EQ(readWholeFile(older), line('a') + line('b') + line('c'));
  EXPECT_EQ(readWholeFile(log), line('d') + line('e') + line('f'));

  // Longer than the cap: whole, alone in a fresh file, and rotated away by
  // the next line.
  write('g', 1000);
  EXPECT_EQ(readWholeFile(older), line('d') + line('e') + line('f'));
  EXPECT_EQ(readWholeFile(log), line('g', 1000));
  write('h');
  EXPECT_EQ(readWholeFile(older), line('g', 1000));
  EXPECT_EQ(readWholeFile(log), line('h'));

  // Where lines may be appended without the lock, lines under it leave the
  // room those take free: the file rotates that much short of the cap.
  testing::ScopedLogCap roomy(kLogUnlockedRoomBytes + 3 * line('a').size());
  for (char c : {'i', 'j', 'k', 'l'}) write(c);
  EXPECT_EQ(readWholeFile(older), line('h') + line('i') + line('j'));
  EXPECT_EQ(readWholeFile(log), line('k') + line('l'));

  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("state/skarvo-tessel.log.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "only the owner may take the writers' lock";
}

// The update handoff starts a fresh log and keeps the one before as the
// older generation; there is nothing to keep from an empty or missing log.
TEST_F(LogTest, RotateLogKeepsThePreviousContent) {
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
  const std::string log = tmp.file("state/skarvo-tessel.log");
  const std::string older = log + ".1";
  rotateLog(f.os);
  EXPECT_FALSE(fs::exists(older));

  updateLog(f.os, "runner", "before the handoff");
  const std::string before = readWholeFile(log);
  rotateLog(f.os);
  EXPECT_EQ(readWholeFile(older), before);
  rotateLog(f.os);  // the log is empty now: the generation stays
  EXPECT_EQ(readWholeFile(older), before);

  updateLog(f.os, "parent", "after the handoff");
  EXPECT_EQ(testing::logMessages(f.os), std::vector<std::string>{"after the handoff"});
}

TEST_F(LogTest, LineGoesToTheFallback) {
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("blocker/state"));
  f.host.executable = newError("no executable");
  f.env.set("TMPDIR", tmp.file("scratch"));
  updateLog(f.os, "main", "started");
  EXPECT_NE(readWholeFile(tmp.file("scratch/skarvo-tessel.log")).find("[main] [pid=4242] started\n"),
            std::string::npos);
}

TEST_F(LogTest, LostLineNeverSurfaces) {
  // Every candidate fails, the last one because TMPDIR is a regular file.
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("blocker/state"));
  f.host.executable = tmp.file("gone/agent");
  f.env.set("TMPDIR", tmp.file("blocker"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  updateLog(f.os, "heartbeat", "lost");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(readWholeFile(tmp.file("blocker")), "a regular file where a directory is expected");
}

TEST_F(LogTest, PlantedNamesAreNeverWrittenThrough) {
  // Whoever can write to the state directory can plant the log's name there:
  // a link to a file of ours must not be appended to (the agent often runs as
  // root), and a FIFO must not block the writer (the line before the exit
  // report on SIGTERM is one). Such a candidate is passed over and the line
  // goes to the next one, the executable's directory.
  using testing::DirKind;
  using testing::Plant;
  struct Case {
    DirKind dir;
    std::optional<Plant> planted;  // none: the state directory must be used
  } cases[] = {
      // Never a link or a FIFO, whoever owns the directory.
      {DirKind::kPrivate, Plant::kSymlink},
      {DirKind::kPrivate, Plant::kFifo},
      {DirKind::kPrivate, std::nullopt},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Where others control the directory, also not another name of a file or
  // a file someone else made; a log the agent made itself still serves.
  for (DirKind dir : {DirKind::kGroupWritable, DirKind::kOtherUsers, DirKind::kSticky}) {
    for (Plant p : {Plant::kSymlink, Plant::kFifo, Plant::kHardLink, Plant::kOtherUsersFile}) all.push_back({dir, p});
    all.push_back({dir, std::nullopt});
  }
  std::string skipped;
  for (const Case& c : all) {
    std::string row = std::string(dirKindName(c.dir)) + ", " + (c.planted ? plantName(*c.planted) : "nothing planted");
    ScopedTempDir t;
    std::string victim = t.write("victim", "precious");
    std::string state = t.file("state");
    std::string planted = state + "/skarvo-tessel.log";
    if (!testing::makeDirectory(state, c.dir) || (c.planted && !testing::plant(*c.planted, planted, victim))) {
      skipped += " [" + row + "]";  // another user's files take root to make
      continue;
    }
    fs::create_directories(t.file("bin"));
    FakeOs o;
    o.env.set("KORVA_AGENT_STATE_DIR", state);
    o.host.executable = t.file("bin/agent");
    o.env.set("TMPDIR", t.file("nowhere"));

    std::string path;  // the trial open of the path lookup must refuse it as well
    EXPECT_TRUE(testing::returnsPromptly(
        [&] {
          updateLog(o.os, "signal", "line");
          path = updateLogPath(o.os);
        },
        planted))
        << row;
    EXPECT_EQ(readWholeFile(victim), "precious") << row;
    std::string fallback = readWholeFile(t.file("bin/skarvo-tessel.log"));
    if (c.planted) {
      EXPECT_NE(fallback.find("[signal]"), std::string::npos) << row;
      EXPECT_EQ(path, t.file("bin/skarvo-tessel.log")) << row;
      if (*c.planted == Plant::kOtherUsersFile) {
        EXPECT_EQ(readWholeFile(planted), "theirs") << row;
      }
    } else {
      EXPECT_EQ(path, planted) << row;
      EXPECT_EQ(fallback, "") << row;
      updateLog(o.os, "signal", "again");
      std::string own = readWholeFile(planted);
      EXPECT_NE(own.find("] line\n"), std::string::npos) << row;
      EXPECT_NE(own.find("] again\n"), std::string::npos) << row;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases not run without root:" << skipped;
}

TEST_F(LogTest, PlantedNamesInTmpdirAreNotUsedEither) {
  // The last candidate, TMPDIR, is shared on most systems.
  for (testing::Plant p : {testing::Plant::kSymlink, testing::Plant::kFifo}) {
    ScopedTempDir t;
    std::string victim = t.write("victim", "precious");
    std::string shared = t.file("shared");
    ASSERT_TRUE(testing::makeDirectory(shared, testing::DirKind::kSticky));
    std::string planted = shared + "/skarvo-tessel.log";
    ASSERT_TRUE(testing::plant(p, planted, victim));
    f.env.set("KORVA_AGENT_STATE_DIR", t.file("victim/state"));
    f.host.executable = newError("no executable");
    f.env.set("TMPDIR", shared);
    EXPECT_TRUE(testing::returnsPromptly([&] { updateLog(f.os, "spawn", "line"); }, planted)) << plantName(p);
    EXPECT_EQ(readWholeFile(victim), "precious") << plantName(p);
  }
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
  const int kThreads = 4, kLines = 150;
  const std::string body(2000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) updateLog(f.os, "t" + std::to_string(t), body);
    });
  }
  for (std::thread& th : threads) th.join();

  std::istringstream in(readWholeFile(tmp.file("state/skarvo-tessel.log")));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), std::string("[2025-03-01 00:00:00.000] [t0] [pid=4242] ").size() + body.size()) << line;
    ASSERT_EQ(line.substr(line.size() - body.size()), body);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A lock name that someone planted neither blocks a writer nor takes its
// line: the line is appended, only without rotating.
TEST_F(LogTest, PlantedLockNameIsPassedOver) {
  for (testing::Plant p : {testing::Plant::kSymlink, testing::Plant::kFifo}) {
    ScopedTempDir t;
    std::string victim = t.write("victim", "precious");
    std::string state = t.file("state");
    ASSERT_TRUE(testing::makeDirectory(state, testing::DirKind::kPrivate));
    std::string planted = state + "/skarvo-tessel.log.lock";
    ASSERT_TRUE(testing::plant(p, planted, victim));
    FakeOs o;
    o.env.set("KORVA_AGENT_STATE_DIR", state);
    testing::ScopedLogCap cap(10);
    EXPECT_TRUE(testing::returnsPromptly(
        [&] {
          updateLog(o.os, "signal", "one");
          updateLog(o.os, "signal", "two");
        },
        planted))
        << plantName(p);
    EXPECT_EQ(testing::logMessages(o.os), (std::vector<std::string>{"one", "two"})) << plantName(p);
    EXPECT_FALSE(fs::exists(state + "/skarvo-tessel.log.1")) << plantName(p);
    EXPECT_EQ(readWholeFile(victim), "precious") << plantName(p);
  }
}

// The log of the state directory stays open between lines. Whatever happens
// to its name or its directory meanwhile, the next line goes exactly where a
// log opened anew would put it: a fresh file where the log is gone, never
// through a planted name, the file a rotation left under the name, the
// state directory of the moment. The state directory is group-writable, so
// the stricter rules for a directory others control apply.
TEST_F(LogTest, KeptLogFollowsWhatHappensToItsName) {
  ScopedTimeZone utc("UTC0");
  auto line = [](const std::string& message) { return "[2025-03-01 12:00:00.000] [t] [pid=4242] " + message + "\n"; };
  struct Paths {
    std::string state, log, older, lock, bin, victim;
  };
  using testing::Plant;
  auto replaceWith = [](Plant p) {
    return [p](const Paths& at) { return ::unlink(at.log.c_str()) == 0 && testing::plant(p, at.log, at.victim); };
  };
  struct Case {
    const char* name;
    std::function<bool(const Paths&)> before;  // before the first line
    std::function<bool(const Paths&)> change;  // between the two lines
    std::map<std::string, std::string> want;   // file (below the test's directory) -> content
  } cases[] = {
      {"the log removed",
       nullptr,
       [](const Paths& at) { return ::unlink(at.log.c_str()) == 0; },
       {{"state/skarvo-tessel.log", line("second")}, {"bin/skarvo-tessel.log", ""}}},
      {"the log replaced by a symbolic link",
       nullptr,
       replaceWith(Plant::kSymlink),
       {{"victim", "precious"}, {"bin/skarvo-tessel.log", line("second")}}},
      {"the log replaced by another name of a file",
       nullptr,
       replaceWith(Plant::kHardLink),
       {{"victim", "precious"}, {"bin/skarvo-tessel.log", line("second")}}},
      {"the log replaced by another user's file",
       nullptr,
       replaceWith(Plant::kOtherUsersFile),
       {{"state/skarvo-tessel.log", "theirs"}, {"bin/skarvo-tessel.log", line("second")}}},
      {"the log replaced by another file of ours",
       nullptr,
       [](const Paths& at) {
         std::ofstream(at.state + "/other", std::ios::binary) << "ours\n";
         return ::rename((at.state + "/other").c_str(), at.log.c_str()) == 0;
       },
       {{"state/skarvo-tessel.log", "ours\n" + line("second")}, {"bin/skarvo-tessel.log", ""}}},
      {"another name given to the log",
       nullptr,
       [](const Paths& at) { return ::link(at.log.c_str(), (at.state + "/other").c_str()) == 0; },
       {{"state/skarvo-tessel.log", line("first")}, {"bin/skarvo-tessel.log", line("second")}}},
      {"the log given to another user",
       nullptr,
       [](const Paths& at) { return ::chown(at.log.c_str(), testing::kOtherUid, testing::kOtherUid) == 0; },
       {{"state/skarvo-tessel.log", line("first")}, {"bin/skarvo-tessel.log", line("second")}}},
      {"the log rotated by another writer",
       nullptr,
       [](const Paths& at) { return ::rename(at.log.c_str(), at.older.c_str()) == 0; },
       {{"state/skarvo-tessel.log", line("second")}, {"state/skarvo-tessel.log.1", line("first")}}},
      {"the log rotated by another writer, who wrote a line",
       nullptr,
       [&](const Paths& at) {
         if (::rename(at.log.c_str(), at.older.c_str()) != 0) return false;
         std::ofstream(at.log, std::ios::binary) << line("theirs");
         return true;
       },
       {{"state/skarvo-tessel.log", line("theirs") + line("second")}, {"state/skarvo-tessel.log.1", line("first")}}},
      {"the log rotated by rotateLog",
       nullptr,
       [&](const Paths&) {
         rotateLog(f.os);
         return true;
       },
       {{"state/skarvo-tessel.log", line("second")}, {"state/skarvo-tessel.log.1", line("first")}}},
      {"the log filled to the cap by another writer",
       nullptr,
       [&](const Paths& at) {
         std::ofstream(at.log, std::ios::binary | std::ios::app) << std::string(1000, 'x') << "\n";
         return true;
       },
       {{"state/skarvo-tessel.log", line("second")},
        {"state/skarvo-tessel.log.1", line("first") + std::string(1000, 'x') + "\n"}}},
      {"the lock file removed",
       nullptr,
       [](const Paths& at) { return ::unlink(at.lock.c_str()) == 0; },
       {{"state/skarvo-tessel.log", line("first") + line("second")}, {"bin/skarvo-tessel.log", ""}}},
      {"the state directory removed",
       nullptr,
       [](const Paths& at) { return fs::remove_all(at.state) > 0; },
       {{"state/skarvo-tessel.log", line("second")}, {"bin/skarvo-tessel.log", ""}}},
      {"the state directory renamed and made anew",
       nullptr,
       [](const Paths& at) {
         return ::rename(at.state.c_str(), (at.state + ".old").c_str()) == 0 &&
                testing::makeDirectory(at.state, testing::DirKind::kGroupWritable);
       },
       {{"state/skarvo-tessel.log", line("second")}, {"state.old/skarvo-tessel.log", line("first")}}},
      {"another state directory set",
       nullptr,
       [&](const Paths& at) {
         f.env.set("KORVA_AGENT_STATE_DIR", at.state + "2");
         return true;
       },
       {{"state/skarvo-tessel.log", line("first")}, {"state2/skarvo-tessel.log", line("second")}}},
      // A line in a fallback directory keeps nothing: the state directory is
      // used again as soon as it can be.
      {"the state directory usable again",
       [](const Paths& at) { return ::symlink(at.victim.c_str(), at.log.c_str()) == 0; },
       [](const Paths& at) { return ::unlink(at.log.c_str()) == 0; },
       {{"victim", "precious"}, {"bin/skarvo-tessel.log", line("first")}, {"state/skarvo-tessel.log", line("second")}}},
  };
  testing::ScopedLogCap cap(1024);
  std::string skipped;
  for (const Case& c : cases) {
    ScopedTempDir t;
    const Paths at{t.file("state"),
                   t.file("state/skarvo-tessel.log"),
                   t.file("state/skarvo-tessel.log.1"),
                   t.file("state/skarvo-tessel.log.lock"),
                   t.file("bin"),
                   t.write("victim", "precious")};
    ASSERT_TRUE(testing::makeDirectory(at.state, testing::DirKind::kGroupWritable)) << c.name;
    fs::create_directories(at.bin);
    f.env.set("KORVA_AGENT_STATE_DIR", at.state);
    f.env.set("TMPDIR", t.file("nowhere"));
    f.host.executable = t.file("bin/agent");
    ASSERT_TRUE(!c.before || c.before(at)) << c.name;
    updateLog(f.os, "t", "first");
    if (!c.change(at)) {
      skipped += std::string(" [") + c.name + "]";  // another user's file takes root
      continue;
    }
    updateLog(f.os, "t", "second");
    for (const auto& [file, content] : c.want)
      EXPECT_EQ(readWholeFile(t.file(file)), content) << c.name << ": " << file;
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases not run without root:" << skipped;
}

// A write that the kept log refuses (the file made immutable since, which
// its open would have been refused for) is not the end of the line: it takes
// the full way, to the next candidate.
TEST_F(LogTest, LineRefusedByTheKeptLogGoesTheFullWay) {
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
  f.host.executable = tmp.file("bin/agent");
  updateLog(f.os, "t", "first, the longer line");
  const std::string log = tmp.file("state/skarvo-tessel.log");
  auto setImmutable = [&](bool on) {
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  };
  if (!setImmutable(true)) GTEST_SKIP() << "a file cannot be made immutable here (takes root)";
  // An immutable file cannot be opened for writing on any file system, but
  // only some (ext4, not tmpfs) also refuse writes through a descriptor
  // opened before: a size limit at the log's size refuses those everywhere
  // (the fallback's shorter line stays below it).
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limit = saved;
  limit.rlim_cur = std::filesystem::file_size(log);
  const auto before = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  updateLog(f.os, "t", "second");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, before);
  ASSERT_TRUE(setImmutable(false));
  EXPECT_EQ(testing::logMessages(f.os), std::vector<std::string>{"first, the longer line"});
  EXPECT_NE(readWholeFile(tmp.file("bin/skarvo-tessel.log")).find("] second\n"), std::string::npos);
}

// Writers in several processes and threads (the agent and its update helper)
// meet the cap at the same moment. Every line must stay whole, and only one
// of them may rotate: a second rename would throw the first generation away
// with lines nobody has read. The lines written fill the part of the cap
// that writers under the lock fill about one and a half times, so exactly
// one rotation keeps every one of them; a writer descheduled between its
// look at the size and its write (a busy machine) must still not take a
// file past the cap.
TEST_F(LogTest, ConcurrentWritersRotateOnce) {
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
  const int kProcesses = 3, kThreads = 2, kLines = 150;
  const std::string body(500, 'x');
  const size_t lineSize = std::string("[2025-03-01 00:00:00.000] [p0] [pid=4242] ").size() + body.size() + 1;
  const size_t total = (kProcesses + kThreads) * kLines * lineSize;
  testing::ScopedLogCap cap(total * 2 / 3 + kLogUnlockedRoomBytes);
  auto writeLines = [&](const std::string& tag) {
    for (int i = 0; i < kLines; ++i) updateLog(f.os, tag, body);
  };

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      writeLines("p" + std::to_string(p));
      ::_exit(0);
    }
    children.push_back(child);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { writeLines("t" + std::to_string(t)); });
  for (std::thread& th : threads) th.join();
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::map<std::string, int> perWriter;
  for (const char* name : {"state/skarvo-tessel.log.1", "state/skarvo-tessel.log"}) {
    const std::string text = readWholeFile(tmp.file(name));
    EXPECT_LE(text.size(), logCapBytes()) << name;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      ASSERT_EQ(line.size() + 1, lineSize) << name << ": " << line;
      ASSERT_EQ(line.substr(line.size() - body.size()), body) << name;
      ++perWriter[line.substr(27, 2)];
    }
  }
  std::map<std::string, int> want;
  for (int p = 0; p < kProcesses; ++p) want["p" + std::to_string(p)] = kLines;
  for (int t = 0; t < kThreads; ++t) want["t" + std::to_string(t)] = kLines;
  EXPECT_EQ(perWriter, want);
}

}  // namespace
}  // namespace tessel
