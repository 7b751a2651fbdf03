/*
 * Writes a JSON value as plain text by walking the tree depth first and appending each piece to
 * one string. Scalars end the recursion; arrays and objects write their brackets and separators
 * and call the same function for their contents.
 */
#include "platform/json/textform.h"

#include "platform/json/number.h"

#include <boost/json.hpp>

#include <algorithm>
#include <vector>

namespace platform::json {
namespace {

void append(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "<nil>"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    // Body numbers are read as doubles first, whatever their written form.
    case boost::json::kind::int64: out += formatShortG(static_cast<double>(v.get_int64())); break;
    // The cast rounds above 2^53: 18446744073709551615 comes out as 1.8446744073709552e+19.
    case boost::json::kind::uint64: out += formatShortG(static_cast<double>(v.get_uint64())); break;
    case boost::json::kind::double_: out += formatShortG(v.get_double()); break;
    case boost::json::kind::string: out.append(v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        // Nested values go to the same string: [1,[true]] grows as "[1", "[1 [true]", "[1
        // [true]]".
        append(out, element);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      // The value is const, so pointers to its members are sorted and the object keeps its own
      // order.
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& member : v.get_object()) members.push_back(&member);
      std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ' ';
        first = false;
        out.append(member->key());
        out += ':';
        append(out, member->value());
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

std::string textForm(const boost::json::value& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace platform::json
