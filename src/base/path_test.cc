/*
 * Checks the path helpers and the capped file reader against expected results. The cleaning,
 * joining and splitting checks compare plain strings and need no file system, and a failed table
 * row prints its input while the loop goes on. The reader test works on real entries under a
 * temporary directory.
 */
#include "base/path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tessel {
namespace {

// In "../a/.." the first ".." has nothing to remove and stays, then the second removes "a", which
// leaves "..". After a leading "/" such an element is dropped instead, so "/../x" gives "/x".
TEST(PathTest, CleanResolvesLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},          {"/", "/"},       {"//etc///agent.json", "/etc/agent.json"},
      {"/etc/../etc/agent.json", "/etc/agent.json"}, {"/../x", "/x"}, {"a/./b/", "a/b"},
      {"../a/..", ".."},  {"a/..", "."},    {" /x ", " /x "},  // nothing is trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/srv/data/", "../Skarvo"), "/srv/Skarvo");
  EXPECT_EQ(dirOf("/opt/agent/bin/agent"), "/opt/agent/bin");
  EXPECT_EQ(dirOf("agent"), ".");
}

// Paths that are clean already come back as they are; those only one step
// away (a separator too many, a dot element) are still cleaned.
TEST(PathTest, CleanKeepsCleanPathsAndCleansTheNearlyClean) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/var/lib/skarvo-tessel", "/var/lib/skarvo-tessel"},
      {"a", "a"},
      {"...", "..."},
      {".a/b./..c/c..", ".a/b./..c/c.."},
      {"/a/", "/a"},
      {"a//b", "a/b"},
      {"./a", "a"},
      {"a/.", "a"},
      {"/..", "/"},
      {"..", ".."},
      {"a/b/..", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  struct Split {
    std::string path, dir;
  } splits[] = {
      {"/x", "/"}, {"//x", "/"}, {"a//b", "a"}, {"a/b/", "a/b"}, {"/a/../b/c", "/b"}, {"/var/lib/x.cfg", "/var/lib"},
  };
  // dirOf cuts at the last separator before it cleans, so "a/b/" gives "a/b" and not "a".
  for (const Split& c : splits) EXPECT_EQ(dirOf(c.path), c.dir) << c.path;
  EXPECT_EQ(joinPath("/var/lib/skarvo-tessel", "skarvo-tessel.log"), "/var/lib/skarvo-tessel/skarvo-tessel.log");
  EXPECT_EQ(joinPath("/var/lib/", "skarvo-tessel.log"), "/var/lib/skarvo-tessel.log");
  EXPECT_EQ(joinPath("/var/lib", "./x/"), "/var/lib/x");
}

TEST(PathTest, ReadRegularFileRefusesWhatIsNotASmallRegularFile) {
  testing::ScopedTempDir dir;
  std::string small = dir.write("small", "hello");
  // The cap is inclusive: 5 bytes pass under a cap of 5.
  EXPECT_EQ(readRegularFile(small, 5), "hello");
  EXPECT_EQ(readRegularFile(small, 4), std::nullopt);  // over the cap
  EXPECT_EQ(readRegularFile(dir.file("missing"), 100), std::nullopt);
  EXPECT_EQ(readRegularFile(dir.path(), 100), std::nullopt);  // a directory
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO has no writer, so a plain read-only open would hang the test here.
  EXPECT_EQ(readRegularFile(fifo, 100), std::nullopt);  // must not block
}

}  // namespace
}  // namespace tessel
