/*
 * Decodes, encodes, trims, compares, hashes and cleans UTF-8 text held as bytes. decodeUTF8 is the
 * one judge of what counts as valid: trimming and cleaning both step through text with it and
 * treat a result of 0 as a byte that belongs to no character. Trimming stops at such a byte, while
 * cleaning turns it into "?". The functions share no state, and the case helpers and the hash work
 * on single bytes without decoding.
 */
#include "base/text.h"

#include <algorithm>

namespace tessel {
namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the spaces of fixed width; the range stops before U+200B, which has
      // no width and is kept by trimming.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the rune that ends at s[end-1]; returns its length or 0.
size_t lastRuneLength(std::string_view s, size_t end, char32_t* rune) {
  // A match must reach exactly to end, so trailing bytes alone fail and the search widens: for E3
  // 80 80 lengths 1 and 2 give 0, and length 3 decodes U+3000.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    size_t start = end - len;
    if (decodeUTF8(s, start, rune) == len) return len;
  }
  return 0;
}

// Characters a terminal may act on rather than show, that reorder what
// follows them on the line (the bidirectional marks, embeddings, overrides
// and isolates), or that some readers take for a line end (the line and
// paragraph separators).
bool isUnsafeToShow(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F || r == 0x2028 ||
         r == 0x2029 || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

size_t decodeUTF8(std::string_view s, size_t i, char32_t* rune) {
  if (i >= s.size()) return 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t len;
  char32_t r = 0;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so none of them
  // is accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, because b(k) does not check its index.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // The lead byte alone cannot rule out every overlong form: E0 80 AF gives 0x2F, below the 0x800
  // that three bytes must reach.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Appends r without checking it, so surrogates and values above U+10FFFF are the caller's to keep
// out. U+2026 takes the three-byte branch and becomes E2 80 A6.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The result is a view into s, not a copy, so it lasts no longer than the text behind s.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r = 0;
    size_t n = decodeUTF8(s, start, &r);
    if (n == 0 || !isUnicodeSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    char32_t r = 0;
    size_t n = lastRuneLength(s, end, &r);
    if (n == 0 || !isUnicodeSpace(r)) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

uint64_t fnv1a64(std::string_view s) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Where char is signed, a byte from 0x80 up would otherwise be sign-extended and flip the upper
  // bits of the hash.
  for (const char c : s) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string cleanShownText(std::string_view s, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(s.size(), maxBytes) + 3);
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII, most of any text, is copied a run at a time.
    size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7f) ++run;
    if (run > i) {
      // Cannot wrap below zero: each append is checked against maxBytes first, and adding the
      // ellipsis ends the loop.
      const size_t room = maxBytes - out.size();
      if (run - i > room) {
        out.append(s, i, room);
        out += "\u2026";
        break;
      }
      out.append(s, i, run - i);
      i = run;
      continue;
    }
    char32_t r = 0;
    const size_t n = decodeUTF8(s, i, &r);
    const bool replace = n == 0 || isUnsafeToShow(r);
    // A replaced character costs one byte of the bound whatever its own length, so a three-byte
    // U+202E counts as 1.
    const size_t shown = replace ? 1 : n;
    if (out.size() + shown > maxBytes) {
      out += "\u2026";
      break;
    }
    if (replace) {
      out += '?';
    } else {
      out.append(s, i, n);
    }
    // A valid but unsafe character is skipped whole and leaves one "?"; an invalid byte is skipped
    // alone, so FF C3 leaves two.
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string cleanHubText(std::string_view s) { return cleanShownText(s, kHubTextMaxBytes); }

}  // namespace tessel
