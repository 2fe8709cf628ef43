#include "base/number.h"

#include <charconv>
#include <system_error>

namespace tessel {
namespace {

template <class T>
std::optional<T> parseWhole(std::string_view text, int base) {
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> parseUnsigned(std::string_view text, int base) { return parseWhole<uint64_t>(text, base); }

std::optional<int64_t> parseSigned(std::string_view text, PlusSign plus) {
  // from_chars takes a "-" but never a "+"; a "+" it is given is ours to
  // drop, and what follows must then be digits alone ("+-5" fails).
  if (plus == PlusSign::kAllowed && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  return parseWhole<int64_t>(text, 10);
}

}  // namespace tessel
