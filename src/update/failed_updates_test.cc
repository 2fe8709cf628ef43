#include "update/failed_updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "base/timefmt.h"
#include "support/fake_os.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"

namespace tessel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::HasSubstr;

class FailedUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override { f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state")); }
  std::string file() const { return tmp.file("state/skarvo-tessel.failed-updates"); }
  static std::string digest(char c) { return std::string(64, c); }
  testing::ScopedTempDir tmp;
  testing::FakeOs f;
};

// 1, 2, 4, ... hours, at most a day; another digest is another file; the
// digest is matched in any letter case.
TEST_F(FailedUpdatesTest, BackOffDoublesUpToADay) {
  EXPECT_FALSE(heldBackUpdate(f.os, digest('a')));
  const hours want[] = {hours(1), hours(2), hours(4), hours(8), hours(16), hours(24), hours(24)};
  for (hours wait : want) {
    recordFailedUpdate(f.os, " v2.0.0 ", digest('a'), /*verified=*/true);
    std::optional<failedUpdate> held = heldBackUpdate(f.os, digest('A'));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->RetryAfter - held->FailedAt, wait);
    EXPECT_EQ(held->Version, "2.0.0");
    EXPECT_EQ(held->Why, "");
    f.clock.advance(wait - minutes(1));
    EXPECT_TRUE(heldBackUpdate(f.os, digest('a')));
    EXPECT_FALSE(heldBackUpdate(f.os, digest('b')));
    f.clock.advance(minutes(1));
    EXPECT_FALSE(heldBackUpdate(f.os, digest('a')));
  }
}

// The hub chooses the version text: relabelling a failed file, however many
// times, neither frees it nor pushes its record out. Records in force all
// stay, however many files failed; expired ones are dropped beyond a few.
TEST_F(FailedUpdatesTest, KeyedByDigestAndNeverEvictedWhileInForce) {
  recordFailedUpdate(f.os, "9.0.2", digest('e'), /*verified=*/true);
  for (int i = 1; i <= 40; ++i) {
    recordFailedUpdate(f.os, "9.0.2+e" + std::to_string(i), digest('e'), /*verified=*/true);
    ASSERT_TRUE(heldBackUpdate(f.os, digest('e'))) << i;
  }
  EXPECT_EQ(heldBackUpdate(f.os, digest('e'))->Failures, 41);

  testing::FakeOs other;
  other.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state2"));
  auto hex = [](int i) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", i);
    return std::string(text);
  };
  for (int i = 0; i < 200; ++i) recordFailedUpdate(other.os, "1.0." + std::to_string(i), hex(i), /*verified=*/true);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(heldBackUpdate(other.os, hex(i))) << i;
  other.clock.advance(hours(2));
  for (int i = 200; i < 300; ++i) recordFailedUpdate(other.os, "1.0." + std::to_string(i), hex(i), /*verified=*/true);
  for (int i = 200; i < 300; ++i) EXPECT_TRUE(heldBackUpdate(other.os, hex(i))) << i;
  EXPECT_LT(testing::readWholeFile(tmp.file("state2/skarvo-tessel.failed-updates")).size(), 64u << 10);
}

// Failed downloads are keyed by digests the hub makes up at will: with
// kMaxUnverifiedInForce of them in force, no further unknown digest is
// fetched until the first expires; verified files do not count to that.
TEST_F(FailedUpdatesTest, FailedDownloadsCannotBuyMoreDownloads) {
  auto hex = [](int i) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", i);
    return std::string(text);
  };
  recordFailedUpdate(f.os, "3.0.0", digest('f'), /*verified=*/true);
  for (size_t i = 0; i + 1 < kMaxUnverifiedInForce; ++i) {
    recordFailedUpdate(f.os, "2.0." + std::to_string(i), hex(static_cast<int>(i)), /*verified=*/false);
    f.clock.advance(std::chrono::seconds(10));
  }
  EXPECT_FALSE(heldBackUpdate(f.os, digest('9')));
  recordFailedUpdate(f.os, "2.0.x", digest('8'), /*verified=*/false);
  std::optional<failedUpdate> held = heldBackUpdate(f.os, digest('9'));
  ASSERT_TRUE(held);
  EXPECT_THAT(held->Why, HasSubstr("64 downloads failed within their back-off; no other is tried before "));
  EXPECT_EQ(held->RetryAfter, held->FailedAt + hours(1));
  EXPECT_EQ(held->SHA256, hex(0));  // the first to expire
  f.clock.advance(hours(1) - std::chrono::seconds(10 * (kMaxUnverifiedInForce - 1)));
  EXPECT_FALSE(heldBackUpdate(f.os, digest('9')));
}

// A record file that cannot be read holds every update back (and says how
// to clear it) rather than none; a FIFO there is never opened. A damaged
// regular file a day older than its last change holds nothing more: every
// record in it has expired. What cannot be replaced stays and holds.
TEST_F(FailedUpdatesTest, UnreadableRecordHoldsEveryUpdate) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool replacedByNextRecord;
  } cases[] = {
      {"empty", [&] { tmp.write("state/skarvo-tessel.failed-updates", ""); }, false},
      {"cut short", [&] { tmp.write("state/skarvo-tessel.failed-updates", "[{\"sha256\":"); }, false},
      {"a record of the wrong type",
       [&] { tmp.write("state/skarvo-tessel.failed-updates", "[{\"sha256\": 1, \"failures\": 1}]"); }, false},
      {"an object", [&] { tmp.write("state/skarvo-tessel.failed-updates", "{\"sha256\":\"x\"}"); }, false},
      {"oversized", [&] { tmp.write("state/skarvo-tessel.failed-updates", std::string((1 << 20) + 1, ' ')); }, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, false},
      {"a directory", [&] { ASSERT_EQ(::mkdir(file().c_str(), 0700), 0); }, false},
      {"a symbolic link", [&] { ASSERT_EQ(::symlink("/etc/hostname", file().c_str()), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.file("state"));
    std::filesystem::create_directories(tmp.file("state"));
    c.plant();
    std::optional<failedUpdate> held = heldBackUpdate(f.os, digest('a'));
    ASSERT_TRUE(held);
    EXPECT_THAT(held->Why, HasSubstr("the record of failed updates " + file() + " cannot be read ("));
    EXPECT_THAT(held->Why, HasSubstr("); every update is held back until it is removed (rm " + file() + ")"));
    recordFailedUpdate(f.os, "2.0.0", digest('b'), /*verified=*/false);
    EXPECT_THAT(testing::logMessages(f.os).back(), HasSubstr("failed update not recorded: the record of failed updates"));
    EXPECT_TRUE(heldBackUpdate(f.os, digest('c'))) << "still held after a failed record";
  }

  // Damaged, but older than any record in it could hold.
  std::filesystem::remove_all(tmp.file("state"));
  tmp.write("state/skarvo-tessel.failed-updates", "[{");
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(
      (f.clock.now() - hours(24) - minutes(1)).time_since_epoch());
  timeval times[2] = {{old.count(), 0}, {old.count(), 0}};
  ASSERT_EQ(::utimes(file().c_str(), times), 0);
  EXPECT_FALSE(heldBackUpdate(f.os, digest('a')));
  recordFailedUpdate(f.os, "2.0.0", digest('b'), /*verified=*/false);
  EXPECT_TRUE(heldBackUpdate(f.os, digest('b')));
  EXPECT_FALSE(heldBackUpdate(f.os, digest('a')));
}

}  // namespace
}  // namespace tessel
