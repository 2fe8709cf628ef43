// What every fuzz target shares: a property check that stops the run with the
// failed condition and the offending values, and the byte-level tests that
// several properties make of texts. libFuzzer saves the input that reached
// an abort as an artifact to replay.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

namespace tessel::fuzz {

[[noreturn]] inline void checkFailed(const char* condition, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

// Text shown with its bytes escaped, for the failure report.
inline std::string shown(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "\"";
}

// Whether s is valid UTF-8 throughout.
inline bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t rune = 0;
    size_t n = decodeUTF8(s, i, &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Whether s, read as UTF-8, holds nothing a terminal could take as a control:
// no C0 control, DEL, C1 control or bidirectional embedding, override or
// isolate character, no line or paragraph separator or directional mark, and
// no byte outside valid UTF-8.
inline bool isSafeToShow(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeUTF8(s, i, &r);
    if (n == 0) return false;
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f) || r == 0x061c || r == 0x200e || r == 0x200f ||
        r == 0x2028 || r == 0x2029 || (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace tessel::fuzz

#define FUZZ_CHECK(condition, detail) \
  ((condition) ? (void)0 : ::tessel::fuzz::checkFailed(#condition, __FILE__, __LINE__, (detail)))
