#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_time_zone.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Guards against rounding instead of cutting, local time sneaking in, and
// the day going wrong before 1970 where division rounds toward zero.
TEST(FormatRFC3339UTCTest, WholeSecondsInUTC) {
  struct Case {
    system_clock::time_point at;
    const char* want;
  } cases[] = {
      {system_clock::time_point(seconds(1740830405)), "2025-03-01T12:00:05Z"},
      {system_clock::time_point(seconds(1740830405) + milliseconds(999)), "2025-03-01T12:00:05Z"},
      {system_clock::time_point(seconds(0)), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(milliseconds(-1)), "1969-12-31T23:59:59Z"},
      {system_clock::time_point(seconds(951782400)), "2000-02-29T00:00:00Z"},
      {system_clock::time_point(seconds(4107542399)), "2100-02-28T23:59:59Z"},
      {system_clock::time_point(seconds(4107542400)), "2100-03-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatRFC3339UTC(c.at), c.want) << c.at.time_since_epoch().count();
  }
}

// Console stamps are local time on a 24-hour clock: a zone two hours east of
// UTC moves 12:00:05 UTC to 14:00:05, and an afternoon hour is not folded.
TEST(LocalClockTextTest, LocalZoneOn24HourClock) {
  testing::ScopedTimeZone zone("XYZ-2");
  EXPECT_EQ(localClockText(system_clock::time_point(seconds(1740830405))), "14:00:05");
  // The log's stamp: the local date too (it turns at local midnight), and
  // milliseconds cut, not rounded.
  struct Case {
    system_clock::time_point at;
    LocalTimeParts parts;
    const char* want;
  } cases[] = {
      {system_clock::time_point(seconds(1740830405) + milliseconds(999)),
       {.date = true, .milliseconds = true},
       "2025-03-01 14:00:05.999"},
      {system_clock::time_point(seconds(1740787200 - 7200) - milliseconds(1)),
       {.date = true, .milliseconds = true},
       "2025-02-28 23:59:59.999"},
      {system_clock::time_point(seconds(1740787200 - 7200) + std::chrono::microseconds(7999)),
       {.date = true, .milliseconds = true},
       "2025-03-01 00:00:00.007"},
      {system_clock::time_point(seconds(1740830405) + milliseconds(20)), {.date = true}, "2025-03-01 14:00:05"},
      {system_clock::time_point(seconds(1740830405) + milliseconds(20)), {.milliseconds = true}, "14:00:05.020"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localClockText(c.at, c.parts), c.want) << c.want;
  }
  EXPECT_EQ(localClockText(system_clock::time_point(seconds(1740830405) + milliseconds(999))), "14:00:05");
  EXPECT_EQ(localClockText(system_clock::time_point(seconds(1740787200 - 7200))), "00:00:00");
}

}  // namespace
}  // namespace tessel
