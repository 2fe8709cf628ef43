// What an interrupted update leaves beside the target and under TMPDIR, the
// lock a helper holds while it works, the start mark, and the version line a
// staged executable prints.
#include "update/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "diag/log.h"
#include "support/child_process.h"
#include "support/fake_os.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"
#include "update/handoff.h"
#include "update/prepare.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using testing::pathExists;
using testing::readWholeFile;

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.env.set("TMPDIR", tmp.file("tmp"));
    f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
    target = tmp.write("opt/agent", "current agent");
    f.host.executable = target;
    // What an update interrupted at any step may have left.
    tmp.write("opt/agent.staged", "new agent");
    tmp.write("opt/agent.staged.part", "new ag");
    tmp.write("opt/agent.bak.part", "current agent");
    tmp.write("opt/agent.bak", "the agent before");
    downloads = updateDownloadsDir(f.env);
    helpers = updateHelpersDir(f.env);
    tmp.write("tmp/skarvo-tessel-updates/1.2-rc1-agent", "new agent");
    tmp.write("tmp/skarvo-tessel-helper/1.2-rc1/skarvo-tessel-swap", "current agent");
    tmp.write("tmp/skarvo-tessel-helper/stray", "x");
    for (const std::string& dir : {downloads, helpers, helpers + "/1.2-rc1"}) {
      fs::permissions(dir, fs::perms(0700));
    }
  }

  std::string staged() const { return target + ".staged"; }

  // The names left below dir, relative to it, sorted.
  std::vector<std::string> namesBelow(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::ScopedTempDir tmp;
  testing::FakeOs f;
  std::string target;
  std::string downloads;
  std::string helpers;
};

// The staged file and the two temporary names go, the backup a rollback
// needs stays; the private directories are emptied but kept; each removal is
// logged.
TEST_F(LeftoversTest, RemovesWhatAnUpdateLeft) {
  removeUpdateLeftovers(f.os, target);
  EXPECT_EQ(namesBelow(tmp.file("opt")), (std::vector<std::string>{"agent", "agent.bak"}));
  EXPECT_EQ(readWholeFile(target), "current agent");
  EXPECT_EQ(readWholeFile(target + ".bak"), "the agent before");
  EXPECT_TRUE(fs::is_directory(downloads));
  EXPECT_TRUE(fs::is_directory(helpers));
  EXPECT_EQ(namesBelow(downloads), std::vector<std::string>{});
  EXPECT_EQ(namesBelow(helpers), std::vector<std::string>{});
  std::vector<std::string> log = testing::logMessages(f.os, "main");
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{
                     "removed update leftover 1.2-rc1-agent", "removed update leftover agent.bak.part",
                     "removed update leftover agent.staged", "removed update leftover agent.staged.part",
                     "removed update leftover skarvo-tessel-swap", "removed update leftover stray"}));

  // Nothing left: nothing done, nothing logged.
  const size_t lines = testing::logMessages(f.os).size();
  removeUpdateLeftovers(f.os, target);
  EXPECT_EQ(testing::logMessages(f.os).size(), lines);
}

// Directories that others could have filled are not ours to empty: a
// downloads dir anyone may write to, a helpers dir that is a link, a version
// directory writable by its group.
TEST_F(LeftoversTest, LeavesDirectoriesThatAreNotPrivate) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string dir;  // what must keep its files
    std::vector<std::string> kept;
  } cases[] = {
      {"downloads dir writable by all",
       [&] { fs::permissions(downloads, fs::perms(0777)); },
       downloads,
       {"1.2-rc1-agent"}},
      {"helpers dir a link",
       [&] {
         tmp.write("elsewhere/1.2-rc1/skarvo-tessel-swap", "someone's file");
         tmp.write("elsewhere/file", "someone's file");
         fs::permissions(tmp.file("elsewhere"), fs::perms(0700));
         fs::permissions(tmp.file("elsewhere/1.2-rc1"), fs::perms(0700));
         fs::remove_all(helpers);
         fs::create_directory_symlink(tmp.file("elsewhere"), helpers);
       },
       tmp.file("elsewhere"),
       {"1.2-rc1", "1.2-rc1/skarvo-tessel-swap", "file"}},
      {"version dir writable by its group",
       [&] { fs::permissions(helpers + "/1.2-rc1", fs::perms(0770)); },
       helpers,
       {"1.2-rc1", "1.2-rc1/skarvo-tessel-swap"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp.file("tmp"));
    fs::remove_all(tmp.file("elsewhere"));
    SetUp();
    c.plant();
    removeUpdateLeftovers(f.os, target);
    EXPECT_EQ(namesBelow(c.dir), c.kept) << c.name;
    EXPECT_FALSE(pathExists(staged())) << c.name;
  }
}

// Another local user can hold neither the target's directory nor anything
// else against an update: the lock is a file of the agent's own, mode 600,
// in its state directory, which others cannot open to lock. Here the state
// directory is even readable by all.
TEST_F(LeftoversTest, AnotherUserCannotHoldTheLock) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/flock", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and flock to act as nobody";
  }
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dirOf(target).c_str(), 0755), 0);
  {
    Result<updateLock> made = lockForUpdate(f.os, target);  // makes the file
    ASSERT_TRUE(made) << made.error().message();
  }
  ASSERT_EQ(::chmod(tmp.file("state").c_str(), 0755), 0);
  const std::string lockFile = tmp.file("state/skarvo-tessel.update-lock");
  struct stat st;
  ASSERT_EQ(::lstat(lockFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto asNobody = [](const std::string& path) {
    return std::vector<std::string>{"/usr/bin/setpriv",
                                    "--reuid=nobody",
                                    "--regid=nogroup",
                                    "--clear-groups",
                                    "--",
                                    "/usr/bin/flock",
                                    "-x",
                                    "-n",
                                    path,
                                    "/bin/sh",
                                    "-c",
                                    "echo held; sleep 30"};
  };
  // The directory of the target, as before, and the lock file itself.
  testing::ChildProcess holdsDir(asNobody(dirOf(target)), {}, {.MergeStderr = true});
  ASSERT_TRUE(holdsDir.waitForOutput("held", std::chrono::seconds(10))) << holdsDir.out();
  testing::ChildProcess holdsFile(asNobody(lockFile), {}, {.MergeStderr = true});
  EXPECT_NE(holdsFile.waitForExit(std::chrono::seconds(10)), 0) << holdsFile.out();

  Result<updateLock> lock = lockForUpdate(f.os, target);
  EXPECT_TRUE(lock) << lock.error().message();
}

// A symbolic link planted at the lock's name is not followed.
TEST_F(LeftoversTest, LockFileIsNotFollowed) {
  const std::string victim = tmp.write("victim", "keep me");
  std::filesystem::create_directories(tmp.file("state"));
  ASSERT_EQ(::symlink(victim.c_str(), tmp.file("state/skarvo-tessel.update-lock").c_str()), 0);
  Result<updateLock> lock = lockForUpdate(f.os, target);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "lock " + tmp.file("state/skarvo-tessel.update-lock") + ": Too many levels of symbolic links");
  EXPECT_EQ(readWholeFile(victim), "keep me");
}

// While a helper holds the update's lock, an agent that starts (a service
// manager's restart, or the new agent during the helper's watch) touches
// none of the update's files.
TEST_F(LeftoversTest, LeavesEverythingWhileAHelperIsAtWork) {
  Result<updateLock> lock = lockForUpdate(f.os, target);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(updateInProgress(f.os, target));
  Result<updateLock> second = lockForUpdate(f.os, target);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another update helper is working on " + target);

  removeUpdateLeftovers(f.os, target);
  EXPECT_EQ(namesBelow(tmp.file("opt")),
            (std::vector<std::string>{"agent", "agent.bak", "agent.bak.part", "agent.staged", "agent.staged.part"}));
  EXPECT_EQ(namesBelow(downloads), std::vector<std::string>{"1.2-rc1-agent"});
  EXPECT_EQ(namesBelow(helpers).size(), 3u);
  EXPECT_EQ(testing::logMessages(f.os, "main"),
            std::vector<std::string>{"an update helper is at work; its files stay"});

  // The lock goes with its holder.
  *lock = updateLock();
  EXPECT_FALSE(updateInProgress(f.os, target));
  removeUpdateLeftovers(f.os, target);
  EXPECT_FALSE(pathExists(staged()));
}

// A link planted at one of the names is removed itself; what it points to
// stays. A directory at the staged name is not removed either.
TEST_F(LeftoversTest, NeverFollowsAPlantedLink) {
  const std::string victim = tmp.write("victim", "precious");
  fs::remove(staged());
  fs::remove(staged() + ".part");
  fs::create_symlink(victim, staged());
  fs::create_symlink(victim, staged() + ".part");
  fs::create_symlink(tmp.file("victim-dir"), downloads + "/link-to-dir");
  tmp.write("victim-dir/file", "precious");

  removeUpdateLeftovers(f.os, target);
  EXPECT_FALSE(pathExists(staged()));
  EXPECT_FALSE(pathExists(staged() + ".part"));
  EXPECT_FALSE(pathExists(downloads + "/link-to-dir"));
  EXPECT_EQ(readWholeFile(victim), "precious");
  EXPECT_EQ(readWholeFile(tmp.file("victim-dir/file")), "precious");

  fs::create_directory(staged());
  removeUpdateLeftovers(f.os, target);
  EXPECT_TRUE(fs::is_directory(staged()));
}

class StartMarkTest : public ::testing::Test {
 protected:
  void SetUp() override { f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state")); }
  std::string markPath() const { return tmp.file("state/skarvo-tessel.started"); }

  testing::ScopedTempDir tmp;
  testing::FakeOs f;
};

TEST_F(StartMarkTest, RoundTrip) {
  EXPECT_FALSE(readStartMark(f.os));
  f.host.processId = 4242;
  ASSERT_FALSE(writeStartMark(f.os, "1.2/rc1"));
  EXPECT_EQ(readWholeFile(markPath()), R"({"heartbeat":{"outcome":"pending"},"pid":4242,"version":"1.2/rc1"})");
  EXPECT_EQ(modeOf(markPath()), 0600u);
  std::optional<startMark> mark = readStartMark(f.os);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->Pid, 4242);
  EXPECT_EQ(mark->Version, "1.2/rc1");
  ASSERT_TRUE(mark->Heartbeat);
  EXPECT_EQ(mark->Heartbeat->Kind, heartbeatRecord::Outcome::kPending);

  // What became of the heartbeats goes into the same mark, as the agent
  // learns it.
  using Outcome = heartbeatRecord::Outcome;
  struct Recorded {
    heartbeatRecord record;
    std::string text;
  } recorded[] = {
      {{Outcome::kNotDelivered, 0, "", "connection refused"},
       R"({"heartbeat":{"error":"connection refused","outcome":"not_delivered"},"pid":4242,"version":"1.2/rc1"})"},
      {{Outcome::kAnswered, 400, "400 Bad Request", ""},
       R"({"heartbeat":{"outcome":"answered","reason":"400 Bad Request","status":400},"pid":4242,)"
       R"("version":"1.2/rc1"})"},
      {{Outcome::kDelivered, 200, "", ""},
       R"({"heartbeat":{"outcome":"delivered","status":200},"pid":4242,"version":"1.2/rc1"})"},
  };
  for (const Recorded& r : recorded) {
    ASSERT_FALSE(recordHeartbeatInStartMark(f.os, "1.2/rc1", r.record));
    EXPECT_EQ(readWholeFile(markPath()), r.text);
    mark = readStartMark(f.os);
    ASSERT_TRUE(mark && mark->Heartbeat);
    EXPECT_EQ(mark->Heartbeat->Kind, r.record.Kind);
    EXPECT_EQ(mark->Heartbeat->Status, r.record.Status);
    EXPECT_EQ(mark->Heartbeat->Reason, r.record.Reason);
    EXPECT_EQ(mark->Heartbeat->Error, r.record.Error);
  }

  // A later start replaces it whole.
  f.host.processId = 7;
  ASSERT_FALSE(writeStartMark(f.os, "2.0"));
  mark = readStartMark(f.os);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->Pid, 7);
  EXPECT_EQ(mark->Version, "2.0");
  // The process before it no longer writes there.
  f.host.processId = 4242;
  EXPECT_TRUE(recordHeartbeatInStartMark(f.os, "1.2/rc1", heartbeatRecord{Outcome::kDelivered, 200, "", ""}));
  mark = readStartMark(f.os);
  ASSERT_TRUE(mark && mark->Heartbeat);
  EXPECT_EQ(mark->Pid, 7);
  EXPECT_EQ(mark->Heartbeat->Kind, Outcome::kPending);
}

TEST_F(StartMarkTest, UnusableMarksAreNone) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "pid=4242"},
      {"not an object", "[4242]"},
      {"trailing text", R"({"pid":4242,"version":"1.0"} x)"},
      {"no pid", R"({"version":"1.0"})"},
      {"pid zero", R"({"pid":0,"version":"1.0"})"},
      {"pid negative", R"({"pid":-5,"version":"1.0"})"},
      {"pid past int", R"({"pid":2147483648,"version":"1.0"})"},
      {"pid a fraction", R"({"pid":42.5,"version":"1.0"})"},
      {"pid a string", R"({"pid":"4242","version":"1.0"})"},
      {"version a number", R"({"pid":4242,"version":1})"},
      {"too large", R"({"pid":4242,"version":")" + std::string(5000, 'v') + R"("})"},
  };
  for (const Case& c : cases) {
    tmp.write("state/skarvo-tessel.started", c.text);
    EXPECT_FALSE(readStartMark(f.os)) << c.name;
  }
  fs::remove(markPath());
  fs::create_directory(markPath());
  EXPECT_FALSE(readStartMark(f.os)) << "a directory";
}

TEST_F(StartMarkTest, UnwritableStateDirectoryFails) {
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.write("a-file", "x") + "/state");
  Error err = writeStartMark(f.os, "1.0");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Not a directory"), std::string::npos) << err.message();
}

TEST(VersionOutputTest, FindsTheVersionLine) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  } cases[] = {
      {"the line", "skarvo-tessel 1.2/rc1 (source: build ldflags)\n", "1.2/rc1"},
      {"no newline", "skarvo-tessel 2.0 (source: default)", "2.0"},
      {"lines before", "a warning\n\nskarvo-tessel 2.0 (source: default)\nmore\n", "2.0"},
      {"parentheses in the source", "skarvo-tessel 2.0 (source: env (KORVA))\n", "2.0"},
      {"no source", "skarvo-tessel 2.0\n", std::nullopt},
      {"source not closed", "skarvo-tessel 2.0 (source: default\n", std::nullopt},
      {"empty version", "skarvo-tessel  (source: default)\n", std::nullopt},
      {"no version", "skarvo-tessel (source: default)\n", std::nullopt},
      {"another program", "skarvo-hub 2.0 (source: default)\n", std::nullopt},
      {"name not first", "  skarvo-tessel 2.0 (source: default)\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(versionFromVersionOutput(c.output), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessel
