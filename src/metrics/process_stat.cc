#include "metrics/process_stat.h"

#include <string.h>

#include "metrics/kernel_text.h"

namespace tessel {

std::optional<processStat> parseProcessStat(std::string_view text) {
  // The last ')' ends the command name, which may hold any byte.
  const void* close = text.empty() ? nullptr : ::memrchr(text.data(), ')', text.size());
  if (close == nullptr) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(static_cast<const char*>(close) - text.data()) + 1);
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
