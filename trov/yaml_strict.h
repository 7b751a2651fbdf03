// Strict readers of YAML values into typed fields: a scalar of the wrong type is an error, not
// a conversion. Integers are plain scalars in YAML 1.2 form (decimal with optional sign, 0x
// hexadecimal, 0o octal) within the range of their field; booleans are plain true/True/TRUE or
// false/False/FALSE (the YAML 1.1 words yes, no, on and off are not booleans).
//
//   std::uint16_t port = trov::yaml::integer<std::uint16_t>(node, "port");
//   for (const auto& entry : trov::yaml::entries(node, "logging")) ...
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov::yaml {

// Raises a platform::stack::TracedError "yaml: line L, column C: <path>: <reason>" at `node`.
[[noreturn]] void fail(const YAML::Node& node, std::string_view path, std::string_view reason);

// The text of any scalar, as written; raises for a list or a map.
std::string text(const YAML::Node& node, std::string_view path);

// A plain (or !!bool) scalar true/True/TRUE/false/False/FALSE; raises for anything else.
bool boolean(const YAML::Node& node, std::string_view path);

// The sign and magnitude of a plain (or !!int) integer scalar; raises for anything else.
std::pair<bool, std::uint64_t> integerParts(const YAML::Node& node, std::string_view path);

// A plain (or !!int) integer scalar within the range of `Int`; raises otherwise.
template <class Int>
Int integer(const YAML::Node& node, std::string_view path) {
  auto [negative, magnitude] = integerParts(node, path);
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  // The largest magnitude a negative value may have: 0 for unsigned types, 2^63 for int64.
  constexpr std::uint64_t negLimit = lo < 0 ? static_cast<std::uint64_t>(-(lo + 1)) + 1 : 0;
  bool fits = negative ? magnitude <= negLimit : magnitude <= static_cast<std::uint64_t>(hi);
  if (!fits) {
    fail(node, path,
         node.Scalar() + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  }
  return negative ? static_cast<Int>(0 - magnitude) : static_cast<Int>(magnitude);
}

// One member of a map: its key as text and as a node (for typed keys), and its value.
struct Entry {
  std::string key;
  YAML::Node keyNode;
  YAML::Node value;
};

// The members of a map in file order; null gives none. Raises for a value that is not a map,
// a key that is not a scalar, and a key given twice.
std::vector<Entry> entries(const YAML::Node& node, std::string_view path);

// The elements of a list; null gives no elements. Raises for a value that is not a list and for
// an element left empty (null).
std::vector<YAML::Node> elements(const YAML::Node& node, std::string_view path);

}  // namespace trov::yaml
