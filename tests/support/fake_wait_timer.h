// A WaitTimer for tests that never sleeps. It records every delay asked for
// and either fires at once (kFireAtOnce) or never fires (kNeverFire), so that
// only the runner's own signals end the wait. A never-firing wait that nothing
// ends would hang a broken test; a generous real-time guard fails the test
// instead. Safe to share between threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "runner/wait_timer.h"

namespace tessel::testing {

class FakeWaitTimer : public WaitTimer {
 public:
  enum class Mode { kFireAtOnce, kNeverFire };
  static constexpr std::chrono::seconds kGuard{60};

  explicit FakeWaitTimer(Mode mode = Mode::kFireAtOnce) : mode_(mode) {}

  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds delay,
               const std::function<bool()>& ready) override {
    {
      std::lock_guard<std::mutex> own(mu_);
      delays_.push_back(delay);
    }
    started_.notify_all();
    if (mode_ == Mode::kFireAtOnce) return;
    if (!cv.wait_for(lock, kGuard, ready)) ADD_FAILURE() << "a wait that should have been ended by a signal hung";
  }

  std::vector<std::chrono::nanoseconds> delays() const {
    std::lock_guard<std::mutex> own(mu_);
    return delays_;
  }

  // Blocks until at least n waits have reached the timer; false after the guard.
  bool awaitWaits(size_t n) {
    std::unique_lock<std::mutex> own(mu_);
    return started_.wait_for(own, kGuard, [&] { return delays_.size() >= n; });
  }

 private:
  const Mode mode_;
  mutable std::mutex mu_;
  std::condition_variable started_;
  std::vector<std::chrono::nanoseconds> delays_;  // guarded by mu_
};

}  // namespace tessel::testing
