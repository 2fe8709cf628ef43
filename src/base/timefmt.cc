#include "base/timefmt.h"

#include <time.h>

#include <algorithm>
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

std::string localClockText(std::chrono::system_clock::time_point t, LocalTimeParts parts) {
  using namespace std::chrono;
  // Whole seconds toward the past, so the milliseconds are never negative.
  const sys_seconds whole = floor<seconds>(t);
  int millis = static_cast<int>(duration_cast<milliseconds>(t - whole).count());
  const time_t stamp = system_clock::to_time_t(whole);
  struct tm local {};
  int year = 0, month = 0;
  if (localtime_r(&stamp, &local) != nullptr) {
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
  } else {
    local = tm{};
    millis = 0;
  }
  char text[80];
  size_t n = 0;
  auto append = [&](const char* format, auto... values) {
    int wrote = std::snprintf(text + n, sizeof text - n, format, values...);
    if (wrote > 0) n = std::min(sizeof text - 1, n + static_cast<size_t>(wrote));
  };
  if (parts.date) append("%04d-%02d-%02d ", year, month, local.tm_mday);
  append("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  if (parts.milliseconds) append(".%03d", millis);
  return std::string(text, n);
}

}  // namespace tessel
