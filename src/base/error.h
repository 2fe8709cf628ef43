// Error values. Every fallible operation returns an Error (success is the
// empty value) or a Result<T> (a value or an Error); nothing throws across our
// own functions. Context is added by wrapping ("prefix: cause"); the cause
// stays inspectable, so a sentinel is recognised by identity at any depth.
// Errors are immutable and cheap to copy; they may be shared between threads.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessel {

// A named error whose identity is its address. Define each one once, in a .cc.
struct Sentinel {
  const char* text;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  Error(const Sentinel& sentinel);  // NOLINT: `return errSomething;` reads well

  explicit operator bool() const { return node_ != nullptr; }  // true on failure
  std::string message() const;
  // The wrapped error, or nullptr when this error has no cause.
  const Error* cause() const;
  // The sentinel this very node stands for (not its causes), or nullptr.
  const Sentinel* sentinel() const;

 private:
  struct Node;
  friend Error newError(std::string text);
  friend Error wrap(std::string_view prefix, Error cause);
  std::shared_ptr<const Node> node_;
};

Error newError(std::string text);
// "what: <strerror(err)>".
Error errnoError(std::string_view what, int err);
// prefix + ": " + cause.message(); the cause is kept. Wrapping success gives success.
Error wrap(std::string_view prefix, Error cause);
// True when err or any error along its causes is the sentinel.
bool is(const Error& err, const Sentinel& sentinel);

// Marks a result that is ignored on purpose; say why at the call.
inline void ignoreError(const Error&) {}

// A T or an Error, like llvm::Expected<T>.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    assert(err_ && "a Result made from an error needs a failure");
  }

  explicit operator bool() const { return !err_; }  // true on success
  const Error& error() const { return err_; }

  T& value() & {
    assert(!err_);
    return *value_;
  }
  const T& value() const& {
    assert(!err_);
    return *value_;
  }
  T&& value() && {
    assert(!err_);
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace tessel
