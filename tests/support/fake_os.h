// Fakes of the machine seam (base/os.h), scripted per test.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/os.h"

namespace tessel::testing {

class FakeEnv : public Env {
 public:
  FakeEnv() = default;
  FakeEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  std::string get(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    return it == vars_.end() ? "" : it->second;
  }
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }

 private:
  std::map<std::string, std::string> vars_;
};

class FakeHost : public Host {
 public:
  std::string name = "test-host";
  Result<std::string> identifier = std::string("4c4c4544-a04b-351f-805e-b2c04f4d3732");
  Result<std::string> executable = std::string("/opt/skarvo/bin/skarvo-tessel");
  int processId = 4242;

  std::string hostname() const override { return name; }
  Result<std::string> hostIdentifier() const override { return identifier; }
  Result<std::string> executablePath() const override { return executable; }
  int pid() const override { return processId; }
};

// A clock that never waits: sleepFor advances it and records the request.
// Safe to share between threads.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point monotonic() override {
    std::lock_guard<std::mutex> lock(mu_);
    return mono_;
  }
  void sleepFor(std::chrono::milliseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    wall_ += d;
    mono_ += d;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ += d;
    mono_ += d;
  }
  void setWall(std::chrono::system_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ = t;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  // 2025-03-01T12:00:00Z
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1740830400)};
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// All three fakes, with an Os view over them.
struct FakeOs {
  FakeEnv env;
  FakeHost host;
  FakeClock clock;
  Os os{env, host, clock};
};

}  // namespace tessel::testing
