// A task on a detached thread of its own, started without exceptions: the
// agent's long-lived helpers (the signal task, the startup report) must not
// end the process when the system cannot make a thread.
#pragma once

#include <functional>

#include "base/error.h"

namespace tessel {

// Runs task on a detached thread of its own. Fails with the system's reason
// when no thread can be made (too many threads, no memory); task is then
// dropped without running.
using detachedThreadStarter = Error (*)(std::function<void()> task);

// The real starter, on a thread made with pthread_create: a failure is an
// error value, never an exception.
Error startDetachedThread(std::function<void()> task);

}  // namespace tessel
