// Loggers: a message whose {{name}} placeholders are filled from alternating name/value pairs;
// the pairs the message does not use are printed as attributes of the record.
//
//   logra::Emitter logger = logra::NewLogger("basename", "a2sa.log");
//   logger("listening on {{port}}", "port", 6482, "mode", "x");   // attribute "mode: x"
#pragma once

#include "logra/item.h"
#include "logra/convert.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace logra {

namespace internal {

// Fills the placeholders of `message` from `attrs` and removes the attributes it names.
std::string fillPlaceholders(std::string_view message, Attrs& attrs);
// Fills the placeholders and hands the record to the output.
void log(std::string_view message, Attrs attrs);
// Hands a finished record to the installed output, or writes it to standard error.
void output(LogItem& item);
// The debug switch; nothing turns it on.
bool debugEnabled();
// Writes `text` to standard error in as few writes as it takes, so that records written by
// different threads do not interleave; errors are ignored.
void writeStderr(const std::string& text);
// Writes all of `text` to `fd`, retrying interrupted and short writes; stops at an error.
void writeAll(int fd, const std::string& text);

}  // namespace internal

// A logging function with preset attributes; copies share the presets, which are never changed.
class Emitter {
 public:
  // A logger without presets.
  Emitter() = default;

  // Logs `message` with the presets and the name/value pairs of `args`, a pair overriding a
  // preset of the same name. A debug emitter does nothing, not even convert `args`, while the
  // debug switch is off.
  template <class... Args>
  void operator()(std::string_view message, const Args&... args) const {
    if (debug_ && !internal::debugEnabled()) return;
    Attrs attrs = presets_ ? *presets_ : Attrs{};
    internal::parsePairs(attrs, args...);
    internal::log(message, std::move(attrs));
  }

 private:
  template <class... Args>
  friend Emitter NewLogger(const Args&... args);
  template <class... Args>
  friend Emitter NewDebugger(const Args&... args);

  Emitter(std::shared_ptr<const Attrs> presets, bool debug) : presets_(std::move(presets)), debug_(debug) {}

  std::shared_ptr<const Attrs> presets_;
  bool debug_ = false;
};

// A logger whose records carry the name/value pairs of `args`, converted once, here.
template <class... Args>
Emitter NewLogger(const Args&... args) {
  auto presets = std::make_shared<Attrs>();
  internal::parsePairs(*presets, args...);
  return Emitter(std::move(presets), false);
}

// Like `NewLogger`, but the logger writes only while the debug switch is on.
template <class... Args>
Emitter NewDebugger(const Args&... args) {
  auto presets = std::make_shared<Attrs>();
  internal::parsePairs(*presets, args...);
  return Emitter(std::move(presets), true);
}

// Logs `message` with the name/value pairs of `args` and no presets.
template <class... Args>
void Log(std::string_view message, const Args&... args) {
  Attrs attrs;
  internal::parsePairs(attrs, args...);
  internal::log(message, std::move(attrs));
}

// Like `Log`, only while the debug switch is on; otherwise `args` are not even converted.
template <class... Args>
void Dbg(std::string_view message, const Args&... args) {
  if (!internal::debugEnabled()) return;
  Log(message, args...);
}

// Makes `handler` the output of every record from now on (null: standard error) and returns
// the output it replaces. `Setup` installs the rotated files this way; tests install their own.
std::shared_ptr<Handler> SetOutput(std::shared_ptr<Handler> handler);

// Returns once every record logged before the call is written to its file. The rotated files
// write in the background (within a few tens of milliseconds); a clean end of the process
// calls this first, and `Setup` arranges for it to run at exit().
void Sync();

}  // namespace logra
