#include "runner/wait_timer.h"

namespace tessel {
namespace {

class SteadyWaitTimer : public WaitTimer {
 public:
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds delay,
               const std::function<bool()>& ready) override {
    const auto now = std::chrono::steady_clock::now();
    // A hub may push an interval of centuries; adding it to the clock would overflow.
    if (delay >= std::chrono::steady_clock::time_point::max() - now) {
      cv.wait(lock, ready);
      return;
    }
    cv.wait_until(lock, now + delay, ready);
  }
};

}  // namespace

WaitTimer& realWaitTimer() {
  static SteadyWaitTimer timer;
  return timer;
}

}  // namespace tessel
