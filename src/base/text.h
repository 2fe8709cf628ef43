// Small text helpers shared by every module. All work on UTF-8 bytes and
// never fail; invalid UTF-8 is passed through untouched.
#pragma once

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

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF are
// invalid). *rune receives the code point when the result is non-zero.
size_t decodeUTF8(std::string_view s, size_t i, char32_t* rune);
void appendUTF8(std::string& out, char32_t rune);

}  // namespace tessel
