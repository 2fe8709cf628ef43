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

namespace {

// Writes value at out in decimal with zeros in front up to width digits
// (what printf's "%0<width>d" writes) and gives the end. None of the fields
// below is negative: the clock's years lie between 1677 and 2262.
char* putPadded(char* out, int value, int width) {
  char digits[12];
  int n = 0;
  unsigned rest = static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  for (; width > n; --width) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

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
  char text[80];  // room for seven fields of ten digits each and their separators
  char* end = text;
  if (parts.date) {
    end = putPadded(end, year, 4);
    *end++ = '-';
    end = putPadded(end, month, 2);
    *end++ = '-';
    end = putPadded(end, local.tm_mday, 2);
    *end++ = ' ';
  }
  end = putPadded(end, local.tm_hour, 2);
  *end++ = ':';
  end = putPadded(end, local.tm_min, 2);
  *end++ = ':';
  end = putPadded(end, local.tm_sec, 2);
  if (parts.milliseconds) {
    *end++ = '.';
    end = putPadded(end, millis, 3);
  }
  return std::string(text, end);
}

}  // namespace tessel
