// Starting a process that nobody waits for: the helper during the update
// handoff, and the restarted agent or a service manager after the swap.
//
// The start itself is os.processes.startDetached (base/os.h): the child gets
// the program's arguments, the whole environment, standard input, output and
// error on /dev/null and, when workingDir is not blank, that directory
// (untrimmed). It leads a process group of its own, so that it can be ended
// with whatever it starts. Beyond that it starts clean of
// what the agent holds: an empty signal mask and SIGTERM, SIGINT, SIGPIPE and
// SIGCHLD at their defaults (the agent blocks the stop signals for its signal
// thread; a helper or restarted agent that inherited that could not be
// stopped), and no descriptor but the three standard ones (the hub
// connection and any open file stay with the agent).
//
// Every start is logged with the tag "spawn": the program and working
// directory by their last element, the argument count, each argument as
// redactSpawnArg shows it, then the child's pid or the failure.
//
// No state; may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/os.h"

namespace tessel {

// binaryPath without "/" is looked up on PATH. Gives the child's pid, or the
// error that says why the start failed ("start PROGRAM: No such file or
// directory"); a program that starts and then fails is not noticed here.
Result<int> startDetachedProcess(const Os& os, const std::string& binaryPath, const std::string& workingDir,
                                 const std::vector<std::string>& args);

}  // namespace tessel
