// The module's traced error and the assertion that raises it.
//
//   restle::Assert(count > 0, "bad count %d", count);     // raises restle::exception when false
//   catch (const restle::exception& e) { log(e.Error()); } // message, then "\t(dir/file.cpp:12) fn"
#pragma once

#include "platform/stack/stack.h"

#include <boost/core/demangle.hpp>
#include <fmt/printf.h>

#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace restle {

// Every error that records the call stack of its raise.
using TracedError = platform::stack::TracedError;

// An error raised by the module itself: it carries an error, an optional message that replaces
// the carried error's text, and the call stack of the raise.
class exception : public platform::stack::ReportedError {
 public:
  // Carries `err` (not null); the text is `msg`, or the text of `err` when `msg` is empty.
  explicit exception(std::exception_ptr err, std::string msg = {});
  // Carries a new error whose text is `text`.
  explicit exception(const std::string& text);

  // what() is `msg`, or the carried error's text when there is no message; Error() and Stack()
  // give the recorded frames, empty until Trace() ran.

  // Replaces the message by `format` (printf-style) filled from `args`.
  template <class... Args>
  void Describe(std::string_view format, const Args&... args) {
    setMessage(fmt::sprintf(format, args...));
  }
  // The carried error.
  std::exception_ptr Err() const { return err_; }
  // Records the frames of the raise, from the function that raised outward; a second call keeps
  // the first record.
  void Trace();

 private:
  std::exception_ptr err_;
};

namespace internal {
// Raise a new traced `exception`; kept out of line so that the recorded stack starts at the
// caller of Assert.
[[noreturn]] void raise(const std::string& text);
[[noreturn]] void raise(std::exception_ptr err);
}  // namespace internal

// Returns when `ok`; otherwise raises an `exception` whose error reads "assertion failed".
void Assert(bool ok);

// Returns when `ok`; otherwise raises an `exception` whose error is `format` (printf-style)
// filled from `args`, or `format` itself when there are no arguments.
template <class... Args>
[[gnu::noinline]] void Assert(bool ok, std::string_view format, const Args&... args) {
  if (ok) return;
  if constexpr (sizeof...(Args) == 0) {
    internal::raise(std::string(format));
  } else {
    internal::raise(fmt::sprintf(format, args...));
  }
}

// No error: returns.
inline void Assert(std::nullptr_t) {}
inline void Assert(std::nullopt_t) {}

// Returns for a null `err`; raises a TracedError as it is, and any other error carried by a new
// `exception`.
void Assert(std::exception_ptr err);

// Returns when there is no error text; otherwise raises an `exception` with `err` as its text.
void Assert(const std::optional<std::string>& err);

// An error value: a TracedError is raised as it is (an `exception` records its stack first),
// any other error is carried by a new `exception`.
template <class E>
  requires std::derived_from<E, std::exception>
[[noreturn, gnu::noinline]] void Assert(const E& err) {
  if constexpr (std::derived_from<E, exception>) {
    E copy = err;
    copy.Trace();
    throw copy;
  } else if constexpr (std::derived_from<E, TracedError>) {
    throw err;
  } else {
    internal::raise(std::make_exception_ptr(err));
  }
}

// A value that is neither a condition nor an error: raises "assert: expect error or bool, got %T".
template <class T>
[[noreturn, gnu::noinline]] void Assert(const T&) {
  internal::raise(fmt::format("assert: expect error or bool, got {}", boost::core::demangle(typeid(T).name())));
}

}  // namespace restle
