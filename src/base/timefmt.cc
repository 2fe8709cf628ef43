#include "base/timefmt.h"

#include <time.h>

#include <cstdio>

namespace tessel {

std::string formatRFC3339UTC(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The civil calendar of <chrono> rather than gmtime_r: no time_t range
  // limits and no dependence on the C library's zone state.
  const sys_seconds secs = floor<seconds>(t);
  const sys_days day = floor<days>(secs);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(secs - day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buf;
}

std::string localClockText(std::chrono::system_clock::time_point t) {
  time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return "00:00:00";
  char text[16];
  size_t n = strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace tessel
