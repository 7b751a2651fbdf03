// One row of a handler's parameter table, the values a row can hold and the check of a value.
//
//   restle::Param page{.Name = "page", .Type = "int", .Default = 1, .Check = positive,
//                      .Memo = "页码"};
#pragma once

#include "restle/methods.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace restle {

// A byte string (the values of "blob" parameters).
using Bytes = std::vector<std::uint8_t>;

// Any value a table or a check handles: nothing, a 64-bit or a plain int, a 64- or 32-bit float,
// a boolean, a byte string or a text.
using Value = std::variant<std::monostate, std::int64_t, int, double, float, bool, Bytes, std::string>;

// The readable name of the kind `value` holds: "nil", "int64", "int", "float64", "float32",
// "bool", "[]byte" or "string".
std::string typeName(const Value& value);

// Called with no value it gives the text that describes its rule (for help); called with a
// converted value (a text, an int64, a double or a byte string) it gives nothing when the value
// passes and otherwise the error shown to the caller.
using Validator = std::function<std::optional<std::string>(const std::optional<Value>& value)>;

struct Param {
  // The row with an empty name is the purpose row: its Memo is the API's purpose.
  std::string Name;
  // "string", "int", "float", "bool" or "blob" in any letter case; empty means "string".
  std::string Type;
  // Used when the parameter is absent, and for int, float and blob when it is given empty;
  // nothing means the type's zero value.
  Value Default;
  // An absent required parameter is an error.
  bool Required = false;
  // Runs on every converted value; none when empty.
  Validator Check;
  // 0: a named parameter (cookie, body, query); from 1: the path segment of that rank.
  unsigned Position = 0;
  // Comma-separated methods for which the parameter is read; empty: every method.
  std::string Methods;
  // The description shown in help.
  std::string Memo;
  // Filled by Parser::Init from Methods; leave it empty.
  HttpMethods verbs;
};

}  // namespace restle
