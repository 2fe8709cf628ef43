// The messages of the diagnostic log, without their time, tag and pid: what
// tests compare against the exact log texts; and a scoped cap for the log.
#pragma once

#include <cstddef>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/os.h"
#include "diag/log.h"
#include "support/temp_dir.h"

namespace tessel::testing {

// Only the lines with the given tag when tag is not empty.
inline std::vector<std::string> logMessages(const Os& os, std::string_view tag = "") {
  std::istringstream in(readWholeFile(updateLogPath(os)));
  std::vector<std::string> out;
  const std::string tagged = "] [" + std::string(tag) + "] [pid=";
  for (std::string line; std::getline(in, line);) {
    if (!tag.empty() && line.find(tagged) == std::string::npos) continue;
    const size_t at = line.find("] [pid=");
    out.push_back(at == std::string::npos ? line : line.substr(line.find("] ", at + 2) + 2));
  }
  return out;
}

// Where the log's redaction and a masked agent key meet, the line must stay
// readable: no marker right before another, none right before a masked key
// ("[redacted] [redacted]", "[redacted] HOS...544"). Gives the offending
// lines, empty when there are none.
inline std::vector<std::string> garbledRedactions(const std::string& log) {
  static const std::regex kGarbled(R"(\[redacted[^\]]*\] (\[redacted|\S{1,3}\.\.\.\S))");
  std::istringstream in(log);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, kGarbled)) out.push_back(line);
  }
  return out;
}

// Lowers (or raises) the diagnostic log's cap for the scope, for the whole
// process.
class ScopedLogCap {
 public:
  explicit ScopedLogCap(size_t bytes) : before_(setLogCapForTesting(bytes)) {}
  ~ScopedLogCap() { setLogCapForTesting(before_); }
  ScopedLogCap(const ScopedLogCap&) = delete;
  ScopedLogCap& operator=(const ScopedLogCap&) = delete;

 private:
  size_t before_;
};

}  // namespace tessel::testing
