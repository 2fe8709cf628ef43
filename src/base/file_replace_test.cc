#include "base/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tessel {
namespace {

using testing::readWholeFile;
using testing::ScopedTempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The new content comes in by rename (another name of the old file keeps the
// old bytes), takes exactly the mode asked for whatever the umask, and
// leaves no temporary file beside it.
TEST(FileReplaceTest, ReplacesWholeWithExactlyTheMode) {
  ScopedTempDir dir;
  std::string path = dir.write("a.cfg", "old");
  ASSERT_EQ(::link(path.c_str(), dir.file("other-name").c_str()), 0);

  mode_t saved = ::umask(077);
  Error err = replaceFile(path, std::string("new\0bytes", 9), 0644);
  ::umask(saved);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readWholeFile(path), std::string("new\0bytes", 9));
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(readWholeFile(dir.file("other-name")), "old");

  ASSERT_FALSE(replaceFile(path, "", 0600));
  EXPECT_EQ(readWholeFile(path), "");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(dir.path()).size(), 2u);
}

// A failed replacement names its step and leaves neither a temporary file
// nor a change at path.
TEST(FileReplaceTest, FailuresNameTheStepAndLeaveNothingBehind) {
  ScopedTempDir dir;
  std::string missing = dir.file("missing/a.cfg");
  Error err = replaceFile(missing, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "create temporary file for " + missing + ": No such file or directory");

  // A non-empty directory where the file should be: the rename fails.
  std::string blocked = dir.file("blocked");
  dir.write("blocked/inside", "kept");
  err = replaceFile(blocked, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write " + blocked + ": rename: Is a directory");
  EXPECT_EQ(readWholeFile(dir.file("blocked/inside")), "kept");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"blocked"});
}

}  // namespace
}  // namespace tessel
