/*
 * Turns parsed YAML nodes into C++ values, refusing a mismatch where a lenient reader would
 * convert. Each reader checks the node's kind, and for booleans and integers its tag too, before
 * using the content; every refusal goes through fail, which throws and never returns. The path
 * argument serves only to name the value in the error. Integers leave here as sign and magnitude,
 * so that the header's template can test them against the range of the target type.
 */
#include "trov/yaml_strict.h"

#include "platform/stack/stack.h"

#include <set>

namespace trov::yaml {
namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// yaml-cpp tags untagged plain scalars "?" and quoted or block scalars "!".
bool isPlain(const YAML::Node& node) { return node.Tag() == "?"; }

// Quoted text is named as such so that the error explains itself: for port: "80" it reads 'got the
// quoted text "80"', where a bare "80" would look like a valid integer.
std::string kindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a map";
    case YAML::NodeType::Null:
      return "nothing";
    case YAML::NodeType::Scalar:
      return (isPlain(node) ? "" : "the quoted text ") + ("\"" + node.Scalar() + "\"");
    default:
      return "an undefined value";
  }
}

// Empty input is refused, which is what rejects a lone "-" or "0x" once its prefix has been
// removed.
bool allOf(std::string_view digits, std::string_view allowed) {
  return !digits.empty() && digits.find_first_not_of(allowed) == std::string_view::npos;
}

// The value of `digits` in `base`; false when it passes 64 bits.
bool accumulate(std::string_view digits, unsigned base, std::uint64_t& value) {
  value = 0;
  for (char c : digits) {
    // Relies on allOf having passed the digits. Setting bit 0x20 folds upper case to lower, so 'F'
    // and 'f' both give 15.
    unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    // Tested before multiplying, since unsigned arithmetic would wrap silently. In base 10, with
    // value 1844674407370955161, a next digit 5 gives exactly the 64-bit maximum and passes; a 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return false;
    value = value * base + digit;
  }
  return true;
}

}  // namespace

void fail(const YAML::Node& node, std::string_view path, std::string_view reason) {
  // Marks count from zero, hence the + 1 on line and column; a null mark has no position to
  // report.
  auto mark = node.Mark();
  std::string where = mark.is_null() ? "yaml: "
                                     : "yaml: line " + std::to_string(mark.line + 1) + ", column " +
                                           std::to_string(mark.column + 1) + ": ";
  throw platform::stack::TracedError(where + std::string(path) + ": " + std::string(reason), 1);
}

std::string text(const YAML::Node& node, std::string_view path) {
  if (!node.IsScalar()) fail(node, path, "a text is expected, got " + kindOf(node));
  return node.Scalar();
}

bool boolean(const YAML::Node& node, std::string_view path) {
  if (node.IsScalar() && (isPlain(node) || node.Tag() == kBoolTag)) {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  fail(node, path, "true or false is expected, got " + kindOf(node));
}

std::pair<bool, std::uint64_t> integerParts(const YAML::Node& node, std::string_view path) {
  if (node.IsScalar() && (isPlain(node) || node.Tag() == kIntTag)) {
    std::string_view digits = node.Scalar();
    bool negative = false;
    unsigned base = 10;
    std::string_view allowed = "0123456789";
    // Prefixes are tested before the sign, so the two do not combine: "-0x10" loses its sign, and
    // the remaining 'x' is no decimal digit. A bare leading zero stays decimal: "010" is 10.
    if (digits.starts_with("0x")) {
      base = 16;
      allowed = "0123456789abcdefABCDEF";
      digits.remove_prefix(2);
    } else if (digits.starts_with("0o")) {
      base = 8;
      allowed = "01234567";
      digits.remove_prefix(2);
    } else if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (allOf(digits, allowed)) {
      std::uint64_t value = 0;
      if (!accumulate(digits, base, value)) fail(node, path, node.Scalar() + " is out of range");
      // "-0" comes out as {true, 0}, which integer accepts even for unsigned types, whose negative
      // limit is 0.
      return {negative, value};
    }
  }
  fail(node, path, "an integer is expected, got " + kindOf(node));
}

std::vector<Entry> entries(const YAML::Node& node, std::string_view path) {
  std::vector<Entry> result;
  if (node.IsNull()) return result;
  if (!node.IsMap()) fail(node, path, "a map is expected, got " + kindOf(node));
  std::set<std::string> seen;
  for (const auto& item : node) {
    if (!item.first.IsScalar()) fail(item.first, path, "a key is expected, got " + kindOf(item.first));
    const std::string& key = item.first.Scalar();
    // Keys are compared by their text alone, so a plain 1 and a quoted "1" in one map are
    // duplicates. The set only detects repeats; the vector keeps the order.
    if (!seen.insert(key).second) fail(item.first, path, "key \"" + key + "\" is given twice");
    result.push_back(Entry{key, item.first, item.second});
  }
  return result;
}

std::vector<YAML::Node> elements(const YAML::Node& node, std::string_view path) {
  std::vector<YAML::Node> result;
  if (node.IsNull()) return result;
  if (!node.IsSequence()) fail(node, path, "a list is expected, got " + kindOf(node));
  for (const auto& element : node) {
    // Every earlier element has been pushed, so result.size() is the index of this one: an empty
    // third element of "ports" is reported as "ports[2]", at the position of the list. By
    // contrast, entries passes null values on to its caller.
    if (element.IsNull()) fail(node, std::string(path) + "[" + std::to_string(result.size()) + "]", "a value is expected");
    result.push_back(element);
  }
  return result;
}

}  // namespace trov::yaml
