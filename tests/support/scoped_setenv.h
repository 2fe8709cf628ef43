// Sets a variable of this process's real environment for one test scope and
// puts the old value (or its absence) back. Not thread-safe: use it only
// where no other thread reads the environment.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace tessel::testing {

class ScopedSetenv {
 public:
  ScopedSetenv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedSetenv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedSetenv(const ScopedSetenv&) = delete;
  ScopedSetenv& operator=(const ScopedSetenv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tessel::testing
