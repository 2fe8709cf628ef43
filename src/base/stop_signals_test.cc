#include "base/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace tessel {
namespace {

// The set blockStopSignals gives, taken on a thread of its own so that the
// mask it blocks goes with the thread; SIGHUP's disposition as given.
sigset_t stopSetWithHangup(void (*hangup)(int)) {
  struct sigaction wanted {
  }, old{};
  wanted.sa_handler = hangup;
  sigemptyset(&wanted.sa_mask);
  sigaction(SIGHUP, &wanted, &old);
  sigset_t set;
  std::thread([&set] { set = blockStopSignals(); }).join();
  sigaction(SIGHUP, &old, nullptr);
  return set;
}

// Closing the terminal stops the agent like SIGTERM, unless it was started
// to outlive the terminal (nohup leaves SIGHUP ignored).
TEST(StopSignalsTest, HangupStopsUnlessIgnored) {
  sigset_t normal = stopSetWithHangup(SIG_DFL);
  EXPECT_TRUE(sigismember(&normal, SIGTERM));
  EXPECT_TRUE(sigismember(&normal, SIGINT));
  EXPECT_TRUE(sigismember(&normal, SIGHUP));
  sigset_t nohup = stopSetWithHangup(SIG_IGN);
  EXPECT_TRUE(sigismember(&nohup, SIGTERM));
  EXPECT_FALSE(sigismember(&nohup, SIGHUP));
  EXPECT_STREQ(stopSignalName(SIGHUP), "hangup");
}

}  // namespace
}  // namespace tessel
