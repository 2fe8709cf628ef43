#include "runner/wait_timer.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

namespace tessel {
namespace {

using std::chrono::steady_clock;

class SteadyWaitTimer : public WaitTimer {
 public:
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable&, std::chrono::nanoseconds delay,
               const std::function<bool()>& ready) override {
    const steady_clock::time_point now = steady_clock::now();
    // A hub may push an interval of centuries; adding it to the clock would overflow.
    const bool unbounded = delay >= steady_clock::time_point::max() - now;
    const steady_clock::time_point deadline = unbounded ? steady_clock::time_point::max() : now + delay;
    while (!ready()) {
      // Read under the lock: a ring() after our unlock changes the word, and
      // the futex then does not sleep.
      const uint32_t seen = bell_.load(std::memory_order_acquire);
      lock.unlock();
      const bool rung = sleepUntilRung(seen, unbounded, deadline);
      lock.lock();
      if (!rung && steady_clock::now() >= deadline) return;
    }
  }

  void ring() override {
    bell_.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bell_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

 private:
  // False when the deadline passed; true when the word changed, a ring came
  // or the sleep was interrupted.
  bool sleepUntilRung(uint32_t seen, bool unbounded, steady_clock::time_point deadline) {
    // steady_clock reads CLOCK_MONOTONIC, the futex's clock without
    // FUTEX_CLOCK_REALTIME.
    struct timespec at {};
    if (!unbounded) {
      const auto since = deadline.time_since_epoch();
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
      at.tv_sec = static_cast<time_t>(whole.count());
      at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count());
    }
    const long rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bell_), FUTEX_WAIT_BITSET_PRIVATE, seen,
                              unbounded ? nullptr : &at, nullptr, FUTEX_BITSET_MATCH_ANY);
    return rc == 0 || errno != ETIMEDOUT;
  }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<uint32_t> bell_{0};
};

}  // namespace

WaitTimer& realWaitTimer() {
  static SteadyWaitTimer timer;
  return timer;
}

}  // namespace tessel
