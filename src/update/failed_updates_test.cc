#include "update/failed_updates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/timefmt.h"
#include "support/fake_os.h"
#include "support/temp_dir.h"

namespace tessel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class FailedUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override { f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state")); }
  testing::ScopedTempDir tmp;
  testing::FakeOs f;
};

// 1, 2, 4, ... hours, at most a day; the same version with another digest
// is another file; versions are matched normalised.
TEST_F(FailedUpdatesTest, BackOffDoublesUpToADay) {
  const std::string digest(64, 'a');
  EXPECT_FALSE(heldBackUpdate(f.os, "2.0.0", digest));
  const hours want[] = {hours(1), hours(2), hours(4), hours(8), hours(16), hours(24), hours(24)};
  for (hours wait : want) {
    recordFailedUpdate(f.os, " v2.0.0 ", digest);
    std::optional<failedUpdate> held = heldBackUpdate(f.os, "2.0.0", std::string(64, 'A'));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->RetryAfter - held->FailedAt, wait);
    EXPECT_EQ(held->Version, "2.0.0");
    f.clock.advance(wait - minutes(1));
    EXPECT_TRUE(heldBackUpdate(f.os, "2.0.0", digest));
    EXPECT_FALSE(heldBackUpdate(f.os, "2.0.0", std::string(64, 'b')));
    f.clock.advance(minutes(1));
    EXPECT_FALSE(heldBackUpdate(f.os, "2.0.0", digest));
  }
}

// The file stays small: the oldest records go first; a damaged file holds
// nothing and is replaced by the next record.
TEST_F(FailedUpdatesTest, BoundedAndRobust) {
  for (int i = 0; i < 40; ++i) recordFailedUpdate(f.os, "1.0." + std::to_string(i), std::string(64, 'c'));
  EXPECT_FALSE(heldBackUpdate(f.os, "1.0.23", std::string(64, 'c')));
  EXPECT_TRUE(heldBackUpdate(f.os, "1.0.24", std::string(64, 'c')));
  EXPECT_TRUE(heldBackUpdate(f.os, "1.0.39", std::string(64, 'c')));
  EXPECT_LT(testing::readWholeFile(tmp.file("state/skarvo-tessel.failed-updates")).size(), 4096u);

  for (const char* damaged : {"", "{", "[{\"version\": 1}]", "{\"version\":\"1.0.39\"}"}) {
    tmp.write("state/skarvo-tessel.failed-updates", damaged);
    EXPECT_FALSE(heldBackUpdate(f.os, "1.0.39", std::string(64, 'c'))) << damaged;
  }
  recordFailedUpdate(f.os, "1.0.39", std::string(64, 'c'));
  EXPECT_TRUE(heldBackUpdate(f.os, "1.0.39", std::string(64, 'c')));
}

}  // namespace
}  // namespace tessel
