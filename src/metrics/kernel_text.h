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

// Whole tokens only: "12x", "", "-1" and values beyond 64 bits are refused
// (base/number.h); out is set only on success.
inline bool parseU64(std::string_view token, uint64_t& out) {
  std::optional<uint64_t> value = parseUnsigned(token);
  if (value) out = *value;
  return value.has_value();
}

inline bool parseI64(std::string_view token, int64_t& out) {
  std::optional<int64_t> value = parseSigned(token);
  if (value) out = *value;
  return value.has_value();
}

}  // namespace tessel
