// Small text helpers shared by every module. All work on UTF-8 bytes and
// never fail; invalid UTF-8 is passed through untouched, except by the
// cleaners of outside text, which replace it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

// Removes leading and trailing Unicode white space (ASCII blanks, NEL, NBSP
// and the Unicode space separators).
std::string_view trimSpace(std::string_view s);
// True when s is empty after trimSpace.
bool isBlank(std::string_view s);
std::string toLowerASCII(std::string_view s);
// Equal ignoring ASCII letter case.
bool equalFoldASCII(std::string_view a, std::string_view b);
// The FNV-1a hash of s, 64 bits: cheap and stable across runs and builds.
uint64_t fnv1a64(std::string_view s);

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF are
// invalid). *rune receives the code point when the result is non-zero.
size_t decodeUTF8(std::string_view s, size_t i, char32_t* rune);
void appendUTF8(std::string& out, char32_t rune);

// Text that someone else chose (a hub's message or reason phrase, an agent's
// name in the development hub), made fit to print on a terminal and to write
// to the log. Printable text stays byte for byte. Each of these becomes one
// "?": a C0 control (TAB, CR and LF included), DEL, a C1 control (U+0080 to
// U+009F), the line and paragraph separators (U+2028, U+2029), a
// bidirectional mark, embedding, override or isolate character (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), and every byte that
// is not part of valid
// UTF-8 (a lone 0x9B is a control sequence introducer on some terminals).
// When the result would exceed maxBytes, it ends with the last whole
// character that fits and "…" follows (so at most maxBytes + 3 bytes).
std::string cleanShownText(std::string_view s, size_t maxBytes);

// The most of one hub text that is printed or logged.
inline constexpr size_t kHubTextMaxBytes = 512;
// cleanShownText(s, kHubTextMaxBytes): for every text that the hub supplies
// (message, organisation, location, refusal reason, reason phrase).
std::string cleanHubText(std::string_view s);

}  // namespace tessel
