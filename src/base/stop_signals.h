// The process's stop signals, SIGTERM, SIGINT and SIGHUP (the terminal the
// agent was started from closed): blocking them so that one
// thread can take them with sigwait, and naming them for console and log
// lines; and SIGPIPE, which must not end the process. Blocking changes the
// calling thread's signal mask only; call it from main before any thread
// exists so every thread inherits it. None of these fails.
#pragma once

#include <csignal>

namespace tessel {

// Blocks SIGTERM, SIGINT and SIGHUP (not when SIGHUP is ignored, as under
// nohup) in the calling thread, and so in every thread it
// starts afterwards; gives the set, for sigwait.
sigset_t blockStopSignals();

// Ignores SIGPIPE for the whole process, so that a reader that goes away
// (standard output piped into "head -1", a log collector restarting) makes
// writes fail with EPIPE instead of killing the process. Children started
// with posix_spawn reset it to the default where they ask to.
void ignoreBrokenPipe();

// The conventional name of a stop signal: "terminated", "interrupt",
// "hangup" ("signal" for any other).
const char* stopSignalName(int signal);

}  // namespace tessel
