// The value formats used in console, log and error texts:
//   %q  quote("a\"b")          -> "a\"b" with backslash escapes
//   %v  listText({"a","b"})    -> [a b]
//   %t  boolText(true)         -> true
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// Double-quoted text. The double quote and the backslash are escaped, control
// and other unprintable characters become \a \b \f \n \r \t \v, \xNN, \uNNNN
// or \UNNNNNNNN, and each byte that is not valid UTF-8 becomes \xNN.
std::string quote(std::string_view s);
std::string listText(const std::vector<std::string>& items);
inline const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace tessel
