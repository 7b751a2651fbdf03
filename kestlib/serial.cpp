/*
 * Brings a serial number to one spelling in a single pass that drops blanks, raises letters to
 * capitals and refuses the first character outside the set; the length is judged on what remains.
 */
#include "kestlib/serial.h"

#include "platform/stack/stack.h"

namespace kestlib {
namespace {

constexpr std::size_t kMaxSerialLength = 64;

// The whitespace class of RE2's \s: vertical tab is not in it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isSerialChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '.' || c == '/' || c == '-';
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string SN(std::string_view text) {
  std::string serial;
  serial.reserve(text.size());
  for (char c : text) {
    if (isBlank(c)) continue;
    // Has to come before the check, which accepts capital letters only.
    c = upper(c);
    if (!isSerialChar(c)) throw platform::stack::TracedError("invalid SN");
    serial.push_back(c);
  }
  if (serial.empty() || serial.size() > kMaxSerialLength) throw platform::stack::TracedError("invalid SN");
  return serial;
}

}  // namespace kestlib
