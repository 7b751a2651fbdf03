/*
 * Reads JSON from outside services with loose member names but strict types. peerObject parses the
 * text into an object, and peerInt, peerText and peerBool then take single members from it through
 * the shared lookup in member. Null counts as absent and gives the zero value, while a value of
 * the wrong type ends in wrongType, so callers see either a usable value or an exception.
 */
#include "trov/access/peer_json.h"

#include "platform/json/read.h"
#include "platform/stack/stack.h"

#include <boost/json/parse_options.hpp>

namespace trov {
namespace {

// Folds only the ASCII letters, independent of the locale. Other bytes, such as those of UTF-8
// names, must be equal as they are.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member of `name`: the exact key first, else the first key equal but for letter case.
const boost::json::value* member(const boost::json::object& record, std::string_view name) {
  if (const auto* exact = record.if_contains(name)) return exact;
  for (const auto& entry : record) {
    if (sameIgnoringCase(entry.key(), name)) return &entry.value();
  }
  return nullptr;
}

// Because it is marked as not returning, the readers below can end with this call and need no
// return value after it.
[[noreturn]] void wrongType(std::string_view name, std::string_view want) {
  throw platform::stack::TracedError("decoding member '" + std::string(name) + "': not " + std::string(want));
}

}  // namespace

boost::json::object peerObject(std::string_view body, std::string_view what) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  // With an error code the parser's failure can be reworded with the name of what was being
  // decoded.
  std::error_code ec;
  boost::json::value value = platform::json::read(body, ec, {}, options);
  if (ec) throw platform::stack::TracedError("decoding " + std::string(what) + ": " + ec.message());
  if (!value.is_object()) throw platform::stack::TracedError("decoding " + std::string(what) + ": not a JSON object");
  return std::move(value.as_object());
}

std::int64_t peerInt(const boost::json::object& record, std::string_view name) {
  const boost::json::value* v = member(record, name);
  if (v == nullptr || v->is_null()) return 0;
  // Only the signed 64-bit kind passes. Nothing is converted, so 1.5, which is held as a double,
  // is refused and not cut to 1.
  if (v->is_int64()) return v->get_int64();
  wrongType(name, "an integer");
}

std::string peerText(const boost::json::object& record, std::string_view name) {
  const boost::json::value* v = member(record, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return std::string(v->get_string());
  wrongType(name, "a text");
}

bool peerBool(const boost::json::object& record, std::string_view name) {
  const boost::json::value* v = member(record, name);
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->get_bool();
  wrongType(name, "a boolean");
}

}  // namespace trov
