// For tests: a TCP port on 127.0.0.1 that was free a moment ago (nothing
// keeps it free; another process may take it before the test does).
#pragma once

namespace tessel::testing {

// The port, or 0 when none could be had.
int freeLoopbackPort();

}  // namespace tessel::testing
