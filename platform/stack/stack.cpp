#include "platform/stack/stack.h"

#include <backtrace.h>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

namespace platform::stack {
namespace {

constexpr std::array<std::string_view, 9> kRuntimePrefixes = {
    "boost::stacktrace::", "platform::stack::", "std::",    "__",  "_start",
    "start_thread",        "clone",             "__libc_", "_GLOBAL__",
};

std::string lastTwoElements(const std::string& path) {
  auto last = path.rfind('/');
  if (last == std::string::npos || last == 0) return path;
  auto before = path.rfind('/', last - 1);
  return before == std::string::npos ? path : path.substr(before + 1);
}

void ignoreError(void*, const char*, int) {}

// One resolver for the whole process. libbacktrace never frees a state and each new state reads
// the debug information again, so a state per thread (Boost's choice) would cost every new
// thread that resolves a stack its own copy, kept until the process ends.
//
// Its users take resolverMutex(): stacks are resolved on error paths only, where waiting for
// another resolution costs little, and one lock orders every use of the state in a way that
// the thread checker sees. libbacktrace's own threaded mode relies on atomics inside a library
// that is not instrumented, so the checker cannot tell them from races.
std::mutex& resolverMutex() {
  static std::mutex mutex;
  return mutex;
}

backtrace_state* sharedState() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/0, ignoreError, nullptr);
  return state;
}

// Called once per inlined function at the address, innermost first, then for the function that
// holds the code: the last call names the frame and the line of its call.
int takeSourceInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& frame = *static_cast<Frame*>(data);
  if (file != nullptr) frame.file = file;
  if (function != nullptr) frame.function = function;
  frame.line = line;
  return 0;
}

void takeSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) static_cast<Frame*>(data)->function = symbol;
}

}  // namespace

Trace Trace::capture(std::size_t skip) {
  // One frame for capture() itself.
  boost::stacktrace::stacktrace st(skip + 1, static_cast<std::size_t>(-1));
  Trace trace;
  trace.addresses_.reserve(st.size());
  for (const auto& frame : st) trace.addresses_.push_back(frame.address());
  return trace;
}

bool operator<(const Trace& a, const Trace& b) {
  return std::lexicographical_compare(a.addresses_.begin(), a.addresses_.end(), b.addresses_.begin(),
                                      b.addresses_.end(), std::less<const void*>());
}

Frames Trace::resolve() const {
  Frames frames;
  frames.reserve(addresses_.size());
  std::lock_guard lock(resolverMutex());
  backtrace_state* state = sharedState();
  for (const void* address : addresses_) {
    // Each address is a return address: the instruction after the call, which after a call
    // that never returns already belongs to other code. One byte back is inside the call.
    auto pc = reinterpret_cast<std::uintptr_t>(address) - 1;
    Frame frame;
    if (state != nullptr) {
      backtrace_pcinfo(state, pc, takeSourceInfo, ignoreError, &frame);
      // The symbol table names the function in full; the debug information may not.
      backtrace_syminfo(state, pc, takeSymbol, ignoreError, &frame);
    }
    if (!frame.function.empty()) frame.function = boost::core::demangle(frame.function.c_str());
    frames.push_back(std::move(frame));
  }
  return frames;
}

bool isRuntimeFrame(const Frame& frame) {
  if (frame.function.empty()) return true;
  for (auto prefix : kRuntimePrefixes) {
    if (std::string_view(frame.function).starts_with(prefix)) return true;
  }
  return false;
}

Frames withoutPrefixes(const Frames& frames, std::span<const std::string_view> prefixes) {
  Frames kept;
  for (const auto& frame : frames) {
    if (isRuntimeFrame(frame)) continue;
    bool skip = false;
    for (auto prefix : prefixes) {
      if (std::string_view(frame.function).starts_with(prefix)) {
        skip = true;
        break;
      }
    }
    if (!skip) kept.push_back(frame);
  }
  return kept;
}

std::string formatFull(const Frame& frame) {
  return "(" + frame.file + ":" + std::to_string(frame.line) + ") " + frame.function;
}

std::string formatShort(const Frame& frame) {
  return "(" + lastTwoElements(frame.file) + ":" + std::to_string(frame.line) + ") " + frame.function;
}

TracedError::TracedError(const std::string& message, std::size_t skip)
    : std::runtime_error(message), trace_(Trace::capture(skip + 1)) {}

TracedError::TracedError(const std::string& message, Trace trace)
    : std::runtime_error(message), trace_(std::move(trace)) {}

Frames TracedError::frames() const { return withoutPrefixes(trace_.resolve(), {}); }

const char* ReportedError::what() const noexcept {
  return message_.empty() ? TracedError::what() : message_.c_str();
}

std::string ReportedError::Error() const {
  std::string out = what();
  for (const auto& line : lines_) {
    out += "\n\t";
    out += line;
  }
  return out;
}

void ReportedError::recordLines(std::span<const std::string_view> ownFrames) {
  if (recorded_) return;
  recorded_ = true;
  constexpr std::array<std::string_view, 1> kSelf = {"platform::stack::ReportedError::"};
  for (const auto& frame : withoutPrefixes(withoutPrefixes(trace().resolve(), ownFrames), kSelf)) {
    lines_.push_back(formatShort(frame));
  }
}

std::string textOf(const std::exception_ptr& err) {
  if (!err) return "<nil>";
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace platform::stack
