#include "metrics/process_stat.h"

#include "metrics/kernel_text.h"

namespace tessel {

std::optional<processStat> parseProcessStat(std::string_view text) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  std::string_view rest = nextLine(text);
  processStat out;
  // Field numbers as proc(5) counts them; the token after ')' is field 3.
  bool ok = true;
  for (int field = 3; field <= 42 && ok; ++field) {
    const std::string_view token = nextToken(rest);
    if (token.empty()) return std::nullopt;
    switch (field) {
      case 14:
        ok = parseU64(token, out.utime);
        break;
      case 15:
        ok = parseU64(token, out.stime);
        break;
      case 22:
        ok = parseU64(token, out.startTime);
        break;
      case 42:
        ok = parseU64(token, out.blkioTicks);
        break;
      default:
        break;
    }
  }
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace tessel
