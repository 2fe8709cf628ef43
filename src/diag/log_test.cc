#include "diag/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_os.h"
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
  // Written as given: no placeholders expanded, line feeds kept.
  updateLog(f.os, "helper", "100% done\nhubURL=https://h second");

  EXPECT_EQ(readWholeFile(tmp.file("state/skarvo-tessel.log")),
            "[2025-03-02 00:30:00.999] [heartbeat] [pid=31337] GET [redacted-url] failed\n"
            "[2025-03-02 00:30:01.004] [helper] [pid=31337] 100% done\nhubURL=[redacted] [redacted-url] second\n");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("state/skarvo-tessel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "only the owner may write the log";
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

}  // namespace
}  // namespace tessel
