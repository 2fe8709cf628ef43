#include "config/link_code.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "support/fake_os.h"
#include "support/planted_files.h"
#include "support/temp_dir.h"

namespace tessel {
namespace {

using testing::FakeOs;
using testing::readWholeFile;
using testing::ScopedTempDir;

mode_t permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in dir other than the given one: a failed or finished save must not
// leave its temporary file behind.
std::vector<std::string> otherEntries(const std::string& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(LinkCodePath, FollowsTheEnvironment) {
  const std::string kNoExe = "<none>";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string exe;  // kNoExe: the executable path cannot be determined
    std::string path;
    std::string legacy;
  } cases[] = {
      // The state directory wins over everything, trimmed, without "Skarvo".
      {{{"KORVA_AGENT_STATE_DIR", "  /var/lib/agent \t"}, {"ProgramData", "/srv/data"}, {"HOME", "/home/agent"}},
       "/opt/agent/bin/agent",
       "/var/lib/agent/skarvo-tessel.cfg",
       "/opt/agent/bin/skarvo-tessel.cfg"},
      {{{"KORVA_AGENT_STATE_DIR", "/var//lib/./x/../agent/"}}, kNoExe, "/var/lib/agent/skarvo-tessel.cfg", ""},
      {{{"KORVA_AGENT_STATE_DIR", "state"}}, kNoExe, "state/skarvo-tessel.cfg", ""},
      // A blank state directory counts as unset.
      {{{"KORVA_AGENT_STATE_DIR", "   "}, {"ProgramData", " /srv/data "}},
       "/opt/agent/bin/agent",
       "/srv/data/Skarvo/skarvo-tessel.cfg",
       "/opt/agent/bin/skarvo-tessel.cfg"},
      {{{"HOME", "/home/agent"}},
       "/opt/agent/bin/agent",
       "/home/agent/.config/Skarvo/skarvo-tessel.cfg",
       "/opt/agent/bin/skarvo-tessel.cfg"},
      {{{"HOME", "/home/agent"}, {"XDG_CONFIG_HOME", "/cfg"}}, kNoExe, "/cfg/Skarvo/skarvo-tessel.cfg", ""},
      // A relative XDG_CONFIG_HOME makes the configuration directory unknown,
      // without falling back to HOME.
      {{{"HOME", "/home/agent"}, {"XDG_CONFIG_HOME", "rel/cfg"}},
       "/opt/agent/bin/agent",
       "/opt/agent/bin/skarvo-tessel.cfg",
       "/opt/agent/bin/skarvo-tessel.cfg"},
      {{{"XDG_CONFIG_HOME", " /cfg"}},
       "/opt/agent/bin/agent",
       "/opt/agent/bin/skarvo-tessel.cfg",
       "/opt/agent/bin/skarvo-tessel.cfg"},
      {{}, "/opt/agent/bin/agent", "/opt/agent/bin/skarvo-tessel.cfg", "/opt/agent/bin/skarvo-tessel.cfg"},
      // No executable path: the temporary directory, TMPDIR taken untrimmed.
      {{{"TMPDIR", "/scratch/"}}, kNoExe, "/scratch/skarvo-tessel.cfg", ""},
      {{{"TMPDIR", ""}}, kNoExe, "/tmp/skarvo-tessel.cfg", ""},
      {{}, kNoExe, "/tmp/skarvo-tessel.cfg", ""},
  };
  for (const Case& c : cases) {
    FakeOs f;
    for (const auto& [name, value] : c.env) f.env.set(name, value);
    if (c.exe == kNoExe) {
      f.host.executable = newError("no executable");
    } else {
      f.host.executable = c.exe;
    }
    std::string row = ::testing::PrintToString(c.env) + " exe=" + c.exe;
    EXPECT_EQ(linkCodeConfigPath(f.os), c.path) << row;
    EXPECT_EQ(legacyLinkCodeConfigPath(f.os), c.legacy) << row;
    EXPECT_EQ(stateDirectory(f.os), std::filesystem::path(c.path).parent_path().string()) << row;
  }
}

// The state directory, asked for on every log line, is worked out without
// the file's path; it must still be the directory that path is in.
TEST(LinkCodePath, StateDirectoryIsTheFilesDirectory) {
  for (const char* dir : {"/", "//", ".", "./", "..", "../..", "/..", "/../x/", "a/../..", " ./a/./b// ", "x"}) {
    FakeOs f;
    f.env.set("KORVA_AGENT_STATE_DIR", dir);
    EXPECT_EQ(stateDirectory(f.os), dirOf(linkCodeConfigPath(f.os))) << '"' << dir << '"';
  }
}

class LinkCodeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
    f.host.executable = tmp.file("bin/agent");
  }
  std::string current() const { return tmp.file("state/skarvo-tessel.cfg"); }
  std::string legacy() const { return tmp.file("bin/skarvo-tessel.cfg"); }

  ScopedTempDir tmp;
  FakeOs f;
};

TEST_F(LinkCodeFiles, LoadTakesTheFirstReadableCandidate) {
  const std::string kLinked = R"({"claim_token":"","linked":true})";
  const std::string kNotLinked = R"({"claim_token":"","linked":false})";
  struct Case {
    const char* name;
    std::optional<std::string> current, legacy;
    LinkCodeConfig want;
  } cases[] = {
      {"nothing readable", std::nullopt, std::nullopt, {"", false}},
      {"current linked", kLinked, kNotLinked, {"", true}},
      {"current wins over legacy", kNotLinked, kLinked, {"", false}},
      {"legacy used without current", std::nullopt, kLinked, {"", true}},
      // A malformed current file is still the one used.
      {"malformed current", "{\"linked\": true", kLinked, {"", false}},
      {"trailing junk", R"({"linked":true} x)", std::nullopt, {"", false}},
      {"not an object", "[true]", std::nullopt, {"", false}},
      {"empty file", "", kLinked, {"", false}},
      // A link code means linked whatever the flag says, and is trimmed.
      {"code overrides flag", R"({"claim_token":" lc_abc ","linked":false})", std::nullopt, {"lc_abc", true}},
      {"blank code", R"({"claim_token":"  ","linked":false})", std::nullopt, {"", false}},
      {"names ignore case, others ignored", R"({"LINKED":true,"Claim_Token":"","extra":1})", std::nullopt, {"", true}},
      // A wrong-typed member is passed over; the others still count.
      {"wrong-typed member", R"({"claim_token":7,"linked":true})", std::nullopt, {"", true}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(tmp.path());
    std::filesystem::create_directories(tmp.file("state"));
    std::filesystem::create_directories(tmp.file("bin"));
    if (c.current) tmp.write("state/skarvo-tessel.cfg", *c.current);
    if (c.legacy) tmp.write("bin/skarvo-tessel.cfg", *c.legacy);
    LinkCodeConfig got = loadLinkCodeConfig(f.os);
    EXPECT_EQ(got.ClaimToken, c.want.ClaimToken) << c.name;
    EXPECT_EQ(got.Linked, c.want.Linked) << c.name;
  }
}

TEST_F(LinkCodeFiles, UnreadableCurrentFallsBackToLegacy) {
  // A directory in place of the current file cannot be read as one.
  std::filesystem::create_directories(current());
  tmp.write("bin/skarvo-tessel.cfg", R"({"linked":true})");
  EXPECT_TRUE(loadLinkCodeConfig(f.os).Linked);
}

TEST_F(LinkCodeFiles, SaveWritesExactBytesAndKeepsMode) {
  const std::string kWant = "{\n  \"claim_token\": \"\",\n  \"linked\": true\n}";
  // The state directory is created with its parents.
  ASSERT_FALSE(saveLinkCodeConfig(f.os, {"", true}));
  EXPECT_EQ(readWholeFile(current()), kWant);
  EXPECT_EQ(permissions(current()), 0600u);
  EXPECT_TRUE(otherEntries(tmp.file("state"), "skarvo-tessel.cfg").empty());
  EXPECT_FALSE(std::filesystem::exists(legacy()));

  // A second save keeps whatever mode the file was given meanwhile.
  ASSERT_EQ(::chmod(current().c_str(), 0640), 0);
  ASSERT_FALSE(saveLinkCodeConfig(f.os, {"  lc_<x>&  ", false}));
  EXPECT_EQ(readWholeFile(current()), "{\n  \"claim_token\": \"lc_\\u003cx\\u003e\\u0026\",\n  \"linked\": false\n}");
  EXPECT_EQ(permissions(current()), 0640u);
  EXPECT_TRUE(otherEntries(tmp.file("state"), "skarvo-tessel.cfg").empty());

  LinkCodeConfig back = loadLinkCodeConfig(f.os);
  EXPECT_EQ(back.ClaimToken, "lc_<x>&");
  EXPECT_TRUE(back.Linked);
}

TEST_F(LinkCodeFiles, SaveReplacesTheFileInsteadOfWritingThroughIt) {
  // Another name for the old file keeps the old bytes: the new content comes
  // in by rename, so a reader never sees a half-written file.
  std::string old = tmp.write("state/skarvo-tessel.cfg", "old");
  ASSERT_EQ(::link(old.c_str(), tmp.file("state/other-name").c_str()), 0);
  ASSERT_FALSE(saveLinkCodeConfig(f.os, {"", true}));
  EXPECT_EQ(readWholeFile(tmp.file("state/other-name")), "old");
  EXPECT_EQ(readWholeFile(current()), "{\n  \"claim_token\": \"\",\n  \"linked\": true\n}");
}

TEST(LinkCodeSharedDirectory, PlantedNamesAreNeitherReadNorLendTheirMode) {
  // Whoever can write to the state directory can plant the file's name: a
  // link to (or another name of) a file that says linked, their own file, a
  // FIFO. None of them is read, the load does not block, and a save gives the
  // new file mode 600 rather than the mode of what was there. A symbolic link
  // or a FIFO is not read in a private directory either.
  using testing::DirKind;
  using testing::Plant;
  const std::string kLinked = R"({"claim_token":"","linked":true})";
  struct Case {
    DirKind dir;
    std::optional<Plant> planted;  // none: our own file, which is read
  };
  std::vector<Case> cases = {{DirKind::kPrivate, Plant::kFifo}, {DirKind::kPrivate, std::nullopt}};
  for (DirKind dir : {DirKind::kGroupWritable, DirKind::kOtherUsers, DirKind::kSticky}) {
    for (Plant p : {Plant::kSymlink, Plant::kFifo, Plant::kHardLink, Plant::kOtherUsersFile}) cases.push_back({dir, p});
    cases.push_back({dir, std::nullopt});
  }
  std::string skipped;
  for (const Case& c : cases) {
    std::string row = std::string(dirKindName(c.dir)) + ", " + (c.planted ? plantName(*c.planted) : "our own file");
    ScopedTempDir t;
    std::string victim = t.write("victim", kLinked);
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    std::string state = t.file("state");
    std::string path = state + "/skarvo-tessel.cfg";
    bool made = testing::makeDirectory(state, c.dir);
    if (made && !c.planted) {
      t.write("state/skarvo-tessel.cfg", kLinked);
      made = ::chmod(path.c_str(), 0640) == 0;
    }
    if (!made || (c.planted && !testing::plant(*c.planted, path, victim))) {
      skipped += " [" + row + "]";  // another user's files take root to make
      continue;
    }
    if (c.planted == Plant::kOtherUsersFile) {
      std::ofstream(path, std::ios::binary) << kLinked;
      ASSERT_EQ(::chown(path.c_str(), testing::kOtherUid, testing::kOtherUid), 0);
    }
    FakeOs f;
    f.env.set("KORVA_AGENT_STATE_DIR", state);
    f.host.executable = newError("no executable");

    LinkCodeConfig got;
    EXPECT_TRUE(testing::returnsPromptly([&] { got = loadLinkCodeConfig(f.os); }, path)) << row;
    EXPECT_EQ(got.Linked, !c.planted) << row;

    ASSERT_FALSE(saveLinkCodeConfig(f.os, {"", false})) << row;
    EXPECT_EQ(readWholeFile(victim), kLinked) << row;
    EXPECT_EQ(permissions(victim), 0644u) << row;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << row;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << row;
    EXPECT_EQ(st.st_mode & 07777, c.planted ? 0600u : 0640u) << row;
    EXPECT_FALSE(loadLinkCodeConfig(f.os).Linked) << row;
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases not run without root:" << skipped;
}

TEST_F(LinkCodeFiles, SaveReportsFailuresAndLeavesNoTemporaryFile) {
  // A regular file where the state directory should be.
  tmp.write("blocker", "x");
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("blocker/state"));
  Error err = saveLinkCodeConfig(f.os, {"", true});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("create state directory"), std::string::npos) << err.message();

  // A directory where the file should be: the rename fails.
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
  std::filesystem::create_directories(current());
  err = saveLinkCodeConfig(f.os, {"", true});
  ASSERT_TRUE(err);
  EXPECT_TRUE(std::filesystem::is_directory(current()));
  EXPECT_TRUE(otherEntries(tmp.file("state"), "skarvo-tessel.cfg").empty());
}

}  // namespace
}  // namespace tessel
