// Call stacks captured where an error is raised, and the error type that carries one.
//
//   throw platform::stack::TracedError("pool closed");
//   ...catch (const platform::stack::TracedError& e) { for (auto& f : e.frames()) ... }
#pragma once

#include <cstddef>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::stack {

// One resolved frame: the demangled function name, its source file and line (0 when unknown).
struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};
using Frames = std::vector<Frame>;

// The raw return addresses of a call stack; cheap to take, resolved only when printed.
class Trace {
 public:
  Trace() = default;
  // Captures the calling thread's stack, starting `skip` frames above the caller of capture().
  static Trace capture(std::size_t skip = 0);
  bool empty() const { return addresses_.empty(); }
  // Resolves every frame, innermost first.
  Frames resolve() const;

  // Traces of the same call stack are equal; the order is some total order of traces, for
  // keeping them in ordered sets.
  friend bool operator==(const Trace&, const Trace&) = default;
  friend bool operator<(const Trace& a, const Trace& b);

 private:
  std::vector<const void*> addresses_;
};

// Frames of functions that belong to the language run time, the C library or the stack
// machinery itself: every listing of a call stack leaves them out.
bool isRuntimeFrame(const Frame& frame);

// `frames` without the run-time frames and without those whose function name starts with
// one of `prefixes`.
Frames withoutPrefixes(const Frames& frames, std::span<const std::string_view> prefixes);

// "(%s:%d) %s" with the full source path, the line and the function.
std::string formatFull(const Frame& frame);

// "(%s:%d) %s" with only the last two elements of the source path.
std::string formatShort(const Frame& frame);

// An error that records the call stack at the place it is constructed (the raise).
class TracedError : public std::runtime_error {
 public:
  // `skip` drops that many further frames above the constructor's caller, for raising helpers
  // that want the stack to start at their own caller.
  explicit TracedError(const std::string& message, std::size_t skip = 0);
  TracedError(const std::string& message, Trace trace);

  const Trace& trace() const { return trace_; }
  // The resolved frames of the raise, run-time frames left out, innermost first.
  Frames frames() const;

 private:
  Trace trace_;
};

// The common part of the modules' own error types: a traced error whose text a message may
// replace, and whose caller lines are recorded once, without the raising module's own frames.
class ReportedError : public TracedError {
 public:
  using TracedError::TracedError;

  // The message, or the text given at construction when there is none.
  const char* what() const noexcept override;
  // The text of what(), then every recorded caller line on a line of its own after a tab.
  std::string Error() const;
  // The caller lines, each "(%s:%d) %s" as formatShort gives them, innermost first; empty
  // until recorded.
  const std::vector<std::string>& Stack() const { return lines_; }

 protected:
  void setMessage(std::string message) { message_ = std::move(message); }
  // Records the caller lines of the raise, leaving out the frames whose function name starts
  // with one of `ownFrames`; a second call keeps the first record.
  void recordLines(std::span<const std::string_view> ownFrames);

 private:
  std::string message_;
  std::vector<std::string> lines_;
  bool recorded_ = false;
};

// The text of a raised error: what() of a standard exception, "unknown error" for anything
// else, "<nil>" for nothing raised.
std::string textOf(const std::exception_ptr& err);

}  // namespace platform::stack
