// The text of the TLS library's error for a call that just failed, for the
// hub server's and its certificates' error messages. Reads and clears the
// calling thread's error queue, which the library keeps per thread; safe from
// any thread. Never fails: "unknown error" when nothing is queued.
#pragma once

#include <string>

namespace tessel::devhub {

// The oldest queued error as text; the whole queue is emptied.
std::string tlsErrorText();

}  // namespace tessel::devhub
