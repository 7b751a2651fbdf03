// The module's traced errors: `Assert` raises, `allege` turns whatever was raised into a
// `TracedError` that carries the caller lines of the raise.
//
//   fileway::Assert(::rename(from, to) == 0 ? std::error_code() : lastError(), "rename %s", to);
//   catch (...) { auto e = fileway::allege(std::current_exception()); log("%s", e->Error()); }
#pragma once

#include "platform/stack/stack.h"

#include <fmt/printf.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fileway {

// An error that knows where it was raised.
class TracedError {
 public:
  virtual ~TracedError() = default;
  // Sets the descriptive message that `Error` gives in place of the wrapped error's text.
  template <class... Args>
  void Describe(std::string_view format, const Args&... args) {
    describe(fmt::sprintf(format, args...));
  }
  // The wrapped error.
  virtual std::exception_ptr Err() const = 0;
  // The message (or the wrapped error's text), then a newline and a tab before each caller line.
  virtual std::string Error() const = 0;
  // The caller lines, "(dir/file.cpp:12) function", from the raise outward.
  virtual const std::vector<std::string>& Stack() const = 0;
  // Records the caller lines; a second call keeps the first record.
  virtual void Trace() = 0;

 protected:
  virtual void describe(std::string msg) = 0;
};

// The module's traced error: a wrapped error, an optional message and the caller lines.
class exception : public platform::stack::ReportedError, public TracedError {
 public:
  // Wraps `err` (not null), taking the call stack of the place that raised it where it has one.
  explicit exception(std::exception_ptr err);
  // Wraps a new error of the text `text`, raised here.
  explicit exception(const std::string& text);

  const char* what() const noexcept override { return ReportedError::what(); }
  std::exception_ptr Err() const override { return err_; }
  std::string Error() const override { return ReportedError::Error(); }
  const std::vector<std::string>& Stack() const override { return ReportedError::Stack(); }
  void Trace() override;

 protected:
  void describe(std::string msg) override { setMessage(std::move(msg)); }

 private:
  std::exception_ptr err_;
};

namespace internal {
[[noreturn]] void raise(const std::string& text);
[[noreturn]] void raise(std::exception_ptr err);
}  // namespace internal

// Nothing for true; false raises "assertion failed", or `format` filled from `args` when given.
template <class... Args>
[[gnu::noinline]] void Assert(bool ok, std::string_view format = {}, const Args&... args) {
  if (ok) return;
  if (format.empty()) internal::raise("assertion failed");
  internal::raise(fmt::sprintf(format, args...));
}

// Nothing for no error; an error code raises its message, prefixed by `format` filled from
// `args` and ": " when a format is given.
template <class... Args>
[[gnu::noinline]] void Assert(std::error_code ec, std::string_view format = {}, const Args&... args) {
  if (!ec) return;
  if (format.empty()) internal::raise(ec.message());
  internal::raise(fmt::sprintf(format, args...) + ": " + ec.message());
}

// Nothing for a null `err`; a raised error is raised again as an `exception` (a traced one as
// it is).
void Assert(std::exception_ptr err);

// `raised` as a traced error with its caller lines recorded: an `exception` stays itself, any
// other error is wrapped. Null for nothing raised.
std::shared_ptr<exception> allege(std::exception_ptr raised);

// The error of the last failed system call.
std::error_code lastError();

}  // namespace fileway
