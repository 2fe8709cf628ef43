// Whole texts read as integers. Every byte of the text must belong to the
// number: an empty text, blanks on either side, a trailing unit or dot, a
// "0x" prefix and a value beyond the type are all refused (nothing is
// returned). Only the signed form takes a leading "-"; a leading "+" is
// taken only where the caller allows one, and never before a "-" ("+-5").
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel {

enum class PlusSign { kRefused, kAllowed };

// text in base 10 (or base 16, for HTTP chunk sizes: digits in either case,
// without a prefix).
std::optional<uint64_t> parseUnsigned(std::string_view text, int base = 10);
// text in base 10, with an optional "-" (and "+" when plus is kAllowed).
std::optional<int64_t> parseSigned(std::string_view text, PlusSign plus = PlusSign::kRefused);

}  // namespace tessel
