/*
 * Renders values for messages. quote() decodes one UTF-8 character at a time, then copies it,
 * writes its short escape, or writes a hexadecimal escape whose width depends on the code point. A
 * byte that does not decode is escaped alone, so the loop still advances.
 */
#include "base/format.h"

#include <cstdio>

#include "base/text.h"

namespace tessel {
namespace {

// Tests a fixed list of ranges; a code point outside them counts as printable.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and the no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask drops the plane and the lowest bit, so U+FFFE and U+FFFF match, and so do U+1FFFE and
  // U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  return true;
}

// Pads with zeros: 0x85 at width 4 gives 0085. The longest use, a two-character prefix with 8
// digits, fits buf with its terminator.
void appendHex(std::string& out, const char* prefix, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, value);
  out += buf;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeUTF8(s, i, &r);
    if (n == 0) {
      // The cast keeps a byte such as 0xff from being sign-extended to ffffffff.
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          appendHex(out, "\\x", static_cast<unsigned>(r), 2);
        } else if (r < 0x10000) {
          appendHex(out, "\\u", static_cast<unsigned>(r), 4);
        } else {
          appendHex(out, "\\U", static_cast<unsigned>(r), 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace tessel
