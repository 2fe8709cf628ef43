// Pins the local time zone for one scope: sets TZ and calls tzset() at once;
// on destruction puts the previous TZ back (or unsets it) and calls tzset()
// again, so an assertion that returns early cannot leave the zone set for
// later tests. TZ is process-wide: no other thread may read the local time
// while the zone changes.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tessel::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tessel::testing
