// The process's stop signals, SIGTERM and SIGINT: blocking them so that one
// thread can take them with sigwait, and naming them for console and log
// lines. Blocking changes the calling thread's signal mask only; call it from
// main before any thread exists so every thread inherits it. Neither fails.
#pragma once

#include <csignal>

namespace tessel {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts afterwards; gives the set, for sigwait.
sigset_t blockStopSignals();

// The conventional name of a stop signal: "terminated", "interrupt"
// ("signal" for any other).
const char* stopSignalName(int signal);

}  // namespace tessel
