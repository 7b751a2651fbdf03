#include "platform/stack/stack.h"

#include <boost/stacktrace.hpp>

#include <array>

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

}  // namespace

Trace Trace::capture(std::size_t skip) {
  // One frame for capture() itself.
  boost::stacktrace::stacktrace st(skip + 1, static_cast<std::size_t>(-1));
  Trace trace;
  trace.addresses_.reserve(st.size());
  for (const auto& frame : st) trace.addresses_.push_back(frame.address());
  return trace;
}

Frames Trace::resolve() const {
  Frames frames;
  frames.reserve(addresses_.size());
  for (const void* address : addresses_) {
    // Each address is a return address: the instruction after the call, which after a call
    // that never returns already belongs to other code. One byte back is inside the call.
    boost::stacktrace::frame frame(static_cast<const char*>(address) - 1);
    frames.push_back(Frame{frame.name(), frame.source_file(), static_cast<int>(frame.source_line())});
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

}  // namespace platform::stack
