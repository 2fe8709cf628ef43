// Scanning the text of kernel files (/proc) without copies: lines, blank-
// separated tokens and whole unsigned or signed decimal tokens. Views point
// into the caller's text. For the metrics parsers; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/number.h"

namespace tessel {

// The text up to the next line break, which is consumed; the rest of the
// text when there is none.
inline std::string_view nextLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

inline bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

// The next run of non-blank bytes; empty at the end.
inline std::string_view nextToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isBlankByte(s[i])) ++i;
  size_t j = i;
  while (j < s.size() && !isBlankByte(s[j])) ++j;
  const std::string_view token = s.substr(i, j - i);
  s.remove_prefix(j);
  return token;
}

// Whole tokens only: "12x", "", "-1", "+1" and values beyond 64 bits are
// refused, as base/number.h refuses them; out is set only on success. Its
// own loop rather than parseUnsigned: a document reads a few hundred of
// these, and the inlined loop costs a fraction of the call.
inline bool parseU64(std::string_view token, uint64_t& out) {
  if (token.empty()) return false;
  uint64_t value = 0;
  for (const char c : token) {
    const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
    if (digit > 9) return false;
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) || __builtin_add_overflow(value, digit, &value)) {
      return false;
    }
  }
  out = value;
  return true;
}

// The next token read as a whole unsigned number: what
// parseU64(nextToken(s), out) gives, token consumed either way, in one pass
// over its bytes rather than two.
inline bool nextU64(std::string_view& s, uint64_t& out) {
  size_t i = 0;
  while (i < s.size() && isBlankByte(s[i])) ++i;
  uint64_t value = 0;
  bool ok = true;
  size_t j = i;
  for (; j < s.size() && !isBlankByte(s[j]); ++j) {
    const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(s[j])) - '0';
    if (ok && (digit > 9 || __builtin_mul_overflow(value, uint64_t{10}, &value) ||
               __builtin_add_overflow(value, digit, &value))) {
      ok = false;
    }
  }
  s.remove_prefix(j);
  if (!ok || j == i) return false;
  out = value;
  return true;
}

inline bool parseI64(std::string_view token, int64_t& out) {
  std::optional<int64_t> value = parseSigned(token);
  if (value) out = *value;
  return value.has_value();
}

}  // namespace tessel
