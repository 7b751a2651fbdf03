// The one JSON encoder of the system: every reply, device file and stored JSON text is
// written by it.
//
//   std::string body = platform::json::encode(reply);           // indented, newline at end
//   std::string line = platform::json::encode(v, {.indent = 0}); // compact
//
// Objects are written in their member order. Records are built in their declared order;
// maps are built in byte order of their keys (see tree.h: sortedObject, parse), so the
// order on the wire is always the order of the tree.
#pragma once

#include <boost/json/value.hpp>

#include <stdexcept>
#include <string>

namespace platform::json {

struct EncodeOptions {
  int indent = 4;        // spaces per level; 0 writes everything on one line
  bool newline = true;   // a "\n" after the value
  bool escapeHtml = false;  // "<", ">" and "&" inside texts as \u003c, \u003e and \u0026
};

// A value that JSON cannot carry (NaN or an infinity).
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `value` as JSON text; raises EncodeError for NaN and infinities.
std::string encode(const boost::json::value& value, const EncodeOptions& options = {});

// Appends `value` as JSON text to `out`; on EncodeError `out` holds a partial text.
void encodeTo(std::string& out, const boost::json::value& value, const EncodeOptions& options = {});

// Appends `text` as a JSON string literal: raw non-ASCII, escapes for quotes, backslashes,
// control characters, U+2028, U+2029, and U+FFFD for each invalid UTF-8 byte; with
// `escapeHtml` also for "<", ">" and "&".
void appendQuoted(std::string& out, std::string_view text, bool escapeHtml = false);

}  // namespace platform::json
