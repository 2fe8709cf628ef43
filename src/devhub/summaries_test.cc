#include "devhub/summaries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tessel::devhub {
namespace {

// Each unit starts where the one below reaches 1024, and the last unit takes
// whatever is above it.
TEST(SummariesTest, BytesAndDurationsAsPeopleReadThem) {
  struct Bytes {
    double in;
    std::string want;
  } bytes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024.0 * 1024 - 1, "1024.0 KiB"},  // rounds up within its unit
      {8.0 * (1ull << 30), "8.0 GiB"},
      {3.0 * (1ull << 60), "3072.0 PiB"},
  };
  for (const Bytes& b : bytes) EXPECT_EQ(bytesText(b.in), b.want) << b.in;

  struct Duration {
    double in;
    std::string want;
  } durations[] = {
      {-5, "0m 0s"},
      {59.9, "0m 59s"},
      {3599, "59m 59s"},
      {3600, "1h 0m"},
      {86399, "23h 59m"},
      {93600, "1d 2h"},
      // At and beyond 2^64 seconds a conversion to uint64_t would be
      // undefined; the count stops at the largest one.
      {18446744073709549568.0, "213503982334601d 6h"},  // the last double below 2^64
      {18446744073709551616.0, "213503982334601d 7h"},
      {1e300, "213503982334601d 7h"},
  };
  for (const Duration& d : durations) EXPECT_EQ(durationText(d.in), d.want) << d.in;
}

// A group is shown with the figures it has; members of the wrong type, or
// under a parent that is not an object, count as missing.
TEST(SummariesTest, MetricsTextShowsTheFiguresPresent) {
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({})", "no figures"},
      {R"({"memory":{"used_percent":50}})", "mem 50.0%"},
      {R"({"disk":{"total_bytes":1024}})", "disk of 1.0 KiB"},
      {R"({"network":{"tx_bytes_per_sec":10}})", "net rx 0 B/s tx 10 B/s"},
      {R"({"agent":{"process_rss_bytes":2048}, "host":{"uptime_seconds":61}})", "up 1m 1s, agent rss 2.0 KiB"},
      // An integer that reads as 2^64 once it is a double.
      {R"({"host":{"uptime_seconds":18446744073709550592}})", "up 213503982334601d 7h"},
      {R"({"cpu":{"usage_percent":"12"}, "memory":7, "host":{"uptime_seconds":null}})", "no figures"},
  };
  for (const Case& c : cases) {
    Result<OrderedJson> body = parseJSON(c.body, JsonDocument::kWhole);
    ASSERT_TRUE(body) << c.body;
    EXPECT_EQ(metricsText(*body), c.want) << c.body;
  }
}

}  // namespace
}  // namespace tessel::devhub
