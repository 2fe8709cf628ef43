#include "base/path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tessel {
namespace {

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

TEST(PathTest, ReadRegularFileRefusesWhatIsNotASmallRegularFile) {
  testing::ScopedTempDir dir;
  std::string small = dir.write("small", "hello");
  EXPECT_EQ(readRegularFile(small, 5), "hello");
  EXPECT_EQ(readRegularFile(small, 4), std::nullopt);  // over the cap
  EXPECT_EQ(readRegularFile(dir.file("missing"), 100), std::nullopt);
  EXPECT_EQ(readRegularFile(dir.path(), 100), std::nullopt);  // a directory
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readRegularFile(fifo, 100), std::nullopt);  // must not block
}

}  // namespace
}  // namespace tessel
