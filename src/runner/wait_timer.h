// The timer behind agentRunner::wait: a bounded block on a condition variable.
//
// The runner's wait ends on the stop signal, a pending wake or its timer. The
// machine seam's Clock::sleepFor cannot be cut short by the other two, so the
// timer is a seam of its own: the runner holds the lock of its signals and
// asks the timer to block on its condition variable until the signals are
// ready or the delay has passed. realWaitTimer() does that with a steady-clock
// deadline; tests use FakeWaitTimer (tests/support/fake_wait_timer.h), which
// never sleeps: it records the delays asked for and either "fires" at once or
// waits only for the signals.
//
// Implementations are safe to use from several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tessel {

class WaitTimer {
 public:
  virtual ~WaitTimer() = default;
  // Called with `lock` held on the mutex that guards what `ready` reads.
  // Blocks on `cv`, releasing the lock meanwhile, until ready() holds or
  // `delay` (positive) has passed; returns with the lock held again. The
  // caller tells the two apart by calling ready() itself.
  virtual void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds delay,
                       const std::function<bool()>& ready) = 0;
  // Called after what ready() reads has changed and cv was notified, so that
  // a timer that does not block on cv itself can end its wait as well.
  virtual void ring() {}
};

// The real timer: a deadline on the steady clock. A delay too long to add to
// the clock's reading waits for ready() alone. It sleeps on a futex word that
// ring() changes rather than on the condition variable: a timed wait on a
// condition variable costs a second system call when it takes the mutex back
// (glibc marks the mutex contended then), and the heartbeat waits once a
// cycle.
WaitTimer& realWaitTimer();

}  // namespace tessel
