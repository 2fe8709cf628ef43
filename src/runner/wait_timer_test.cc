#include "runner/wait_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessel {
namespace {

using std::chrono::nanoseconds;

// The real timer must keep waiting for its condition however long the delay:
// an overflowing deadline would land in the past and end the wait at once.
TEST(RealWaitTimerTest, LongDelaysWaitForTheCondition) {
  const nanoseconds delays[] = {nanoseconds::max(), std::chrono::hours(24 * 365 * 200), std::chrono::seconds(60)};
  for (nanoseconds delay : delays) {
    SCOPED_TRACE(delay.count());
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    int checks = 0;
    bool readyAtReturn = false;
    std::thread waiter([&] {
      std::unique_lock<std::mutex> lock(mu);
      realWaitTimer().waitFor(lock, cv, delay, [&] {
        ++checks;
        return ready;
      });
      readyAtReturn = ready;
    });
    // Once the waiter has checked the condition and we hold the lock, it is
    // blocked inside the timer (or already gone, which is the fault).
    for (;;) {
      std::unique_lock<std::mutex> lock(mu);
      if (checks > 0) {
        ready = true;
        cv.notify_all();
        realWaitTimer().ring();
        break;
      }
      lock.unlock();
      std::this_thread::yield();
    }
    waiter.join();
    EXPECT_TRUE(readyAtReturn);
  }
}

TEST(RealWaitTimerTest, ShortDelayReturnsWithoutTheCondition) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  realWaitTimer().waitFor(lock, cv, std::chrono::milliseconds(1), [] { return false; });
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
}  // namespace tessel
