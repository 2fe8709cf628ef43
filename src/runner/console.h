// The agent's console: whole lines to standard output, a few warnings to
// standard error (or to a pair of streams a test hands in).
//
// Each call writes one or more complete lines at once and flushes the stream
// at once, so a service manager reading a pipe shows them as they happen, and
// lines from two threads, or of the two streams, never interleave inside a
// line. Callers build a line piece by piece in a string (the heartbeat line
// gathers its fragments over one iteration) and hand it over when it ends.
//
// The streams must outlive the Console. Thread-safe: one lock guards both
// streams. Writing never fails visibly.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

namespace tessel {

class Console {
 public:
  Console();  // the process's standard output and standard error
  Console(std::ostream& out, std::ostream& err);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes text (which should end with "\n") to standard output and flushes.
  void print(std::string_view text);
  // The same on standard error.
  void warn(std::string_view text);

 private:
  std::mutex mu_;
  std::ostream& out_;  // guarded by mu_
  std::ostream& err_;  // guarded by mu_
};

}  // namespace tessel
