// One log record, its text layout and the output interface that receives records.
//
//   logra::LogItem item{std::chrono::system_clock::now(), "listening", {{"port", logra::Value("6482")}}};
//   logra::Flush(item, std::cerr);   // - 20230807_181005.123+0800: listening\n  port: 6482\n
#pragma once

#include "logra/value.h"

#include <chrono>
#include <ostream>
#include <string>

namespace logra {

// One record: when it was built, its message with the placeholders filled, and the attributes
// that the message did not use. "callstack", when present, is a list of frame lines.
struct LogItem {
  std::chrono::system_clock::time_point When;
  std::string Mesg;
  Attrs Attr;
};

// The output of the module. `Emit` is called from every thread that logs and never raises; it
// may consume attributes that only route the record (the rotated files take "basename").
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Emit(LogItem& item) = 0;
  // Returns once every record emitted before the call is written where it goes. Handlers that
  // write before `Emit` returns have nothing to wait for.
  virtual void Sync() {}
};

// Writes `item` to `out` as one YAML-like list item: the time and message, the attributes in
// byte order of their names, then the call stack. Returns false when a write failed; nothing is
// raised.
bool Flush(const LogItem& item, std::ostream& out);

namespace internal {

// The text that `Flush` writes for `item`; a fault while formatting ends it where it stands.
std::string render(const LogItem& item);
// yyyyMMdd_HHmmss.mmm in the local zone, then ±hhmm, or Z at offset zero.
std::string recordTime(std::chrono::system_clock::time_point when);
// The canonical hex-and-text dump of `bytes`, 16 bytes a line, without a final line end.
std::string hexDump(std::string_view bytes);

}  // namespace internal
}  // namespace logra
