/*
 * Compiles a YAML list of property definitions into a help text and a map from key to optional
 * getter, and provides the parsers those getters run on text values. trait::init has parseList
 * read the whole list, then files the entries one at a time. List errors are raised inside and
 * come out of init as a returned TraitError, whereas a refused value is returned as an error
 * beside a zero value. Once the list has been read the trait counts as compiled, even if a later
 * entry fails.
 */
#include "kestlib/trait.h"

#include "platform/stack/stack.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace kestlib {

namespace {

using platform::stack::TracedError;

const RE2& keyPattern() {
  static const RE2 pattern("^[A-Za-z]\\w{0,31}$");
  return pattern;
}

// First and last character are matched apart from the middle, so a name has 2 to 32 characters and
// cannot end in an underscore.
const RE2& getterPattern() {
  static const RE2 pattern("^[a-z][a-z0-9_]{0,30}[a-z0-9]$");
  return pattern;
}

// Setting this bit also alters characters that are no letters, '_' (0x5F) to 0x7F for one, but a
// result within a-z comes only from a letter. Compare the result with letters only.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only between digits, a base prefix counting as a digit.
bool underscoresBetweenDigits(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit is what admits 0x_1F. In 1__0 the second underscore finds
    // another underscore before it and fails.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare 0x falls to the octal branch, where x
    // has the digit value 33 and is refused.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // 017 gives 15 and 08 is refused. A lone 0 leaves nothing for the loop, and the magnitude
      // stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t magnitude = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap around
    // silently.
    if (magnitude > (UINT64_MAX - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  // Takes the full text, not the shortened one, since the prefix decides whether an underscore may
  // follow.
  if (underscores && !underscoresBetweenDigits(text)) return std::nullopt;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > limit) return std::nullopt;
    // The negative range reaches one further than the positive. 2^63 has no positive int64
    // counterpart to negate, so the minimum is returned as a constant.
    return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// A decimal or exponent number: sign, digits with an optional point (or a point and digits),
// an optional exponent; within the double range (a value too small to hold becomes 0).
std::optional<double> parseFloat64(std::string_view text) {
  // Keeps out forms that strtod would take as well: hexadecimal numbers, inf, nan and leading
  // blanks.
  static const RE2 form("[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?");
  if (!RE2::FullMatch(text, form)) return std::nullopt;
  std::string copy(text);
  // strtod leaves errno alone on success, so an old ERANGE has to be cleared. Underflow may report
  // ERANGE too, hence the test for infinity: 1e400 is refused, 1e-400 is not.
  errno = 0;
  double value = std::strtod(copy.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

// The type of the zero selects the alternative of the variant, so callers pass std::int64_t{0},
// 0.0 or false, not just any zero.
Valued refused(TraitValue zero, const std::string& key, std::string_view type, std::string_view text) {
  return {std::move(zero), fmt::format("value of '{}' ({}) is not {}", key, type, text)};
}

std::string scalar(const YAML::Node& node, std::size_t entry, const char* field) {
  if (!node || node.IsNull()) return "";
  if (!node.IsScalar()) throw TracedError(fmt::format("entry {}: '{}' is not a text", entry, field));
  return node.Scalar();
}

bool boolean(const YAML::Node& node, std::size_t entry) {
  if (!node || node.IsNull()) return false;
  static const std::vector<std::string> yes = {"true", "True", "TRUE"}, no = {"false", "False", "FALSE"};
  if (node.IsScalar()) {
    for (const auto& w : yes) {
      if (node.Scalar() == w) return true;
    }
    for (const auto& w : no) {
      if (node.Scalar() == w) return false;
    }
  }
  throw TracedError(fmt::format("entry {}: 'setter' is not a boolean", entry));
}

std::vector<propDef> parseList(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw TracedError(std::string("yaml: ") + e.what());
  }
  std::vector<propDef> list;
  if (!root || root.IsNull()) return list;
  if (!root.IsSequence()) throw TracedError("yaml: the list is not a sequence");
  for (std::size_t i = 0; i < root.size(); ++i) {
    const YAML::Node entry = root[i];
    // A bare dash becomes an empty definition, which init takes for the help entry; a real help
    // entry beside it then counts as the second.
    if (entry.IsNull()) {
      list.emplace_back();
      continue;
    }
    if (!entry.IsMap()) throw TracedError(fmt::format("yaml: entry {} is not a map", i));
    list.push_back({scalar(entry["key"], i, "key"), scalar(entry["type"], i, "type"), scalar(entry["help"], i, "help"),
                    scalar(entry["getter"], i, "getter"), boolean(entry["setter"], i)});
  }
  return list;
}

}  // namespace

// The key is captured by value because the valuer outlives this call and needs it for its error
// text.
std::optional<valuer> valuerOf(std::string_view type, std::string key) {
  if (type.empty() || type == "string") {
    return valuer([](std::string_view text) { return Valued{std::string(text), std::nullopt}; });
  }
  if (type == "int64") {
    return valuer([key](std::string_view text) {
      if (auto v = parseInt64(text)) return Valued{*v, std::nullopt};
      return refused(std::int64_t{0}, key, "int64", text);
    });
  }
  if (type == "float64") {
    return valuer([key](std::string_view text) {
      if (auto v = parseFloat64(text)) return Valued{*v, std::nullopt};
      return refused(0.0, key, "float64", text);
    });
  }
  if (type == "bool") {
    return valuer([key](std::string_view text) {
      for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == w) return Valued{true, std::nullopt};
      }
      for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == w) return Valued{false, std::nullopt};
      }
      return refused(false, key, "bool", text);
    });
  }
  return std::nullopt;
}

TraitError::TraitError(std::string ref, std::string src)
    : std::runtime_error("invalid trait definition"), Ref(std::move(ref)), Src(std::move(src)) {}

std::optional<TraitError> trait::init(std::string_view text) {
  if (getters_) return std::nullopt;
  try {
    std::vector<propDef> list = parseList(text);
    // Placed after parsing, so that unreadable text leaves the trait open for another init. From
    // here on, a failure keeps what was filed.
    getters_.emplace();
    bool helped = false;
    for (const propDef& def : list) {
      if (def.Key.empty()) {
        // A flag of its own, since the first help text may be empty.
        if (helped) throw TracedError("trait help already defined");
        helped = true;
        help_ = def.Help;
        continue;
      }
      if (getters_->contains(def.Key)) throw TracedError(fmt::format("key '{}' already defined", def.Key));
      if (!RE2::FullMatch(def.Key, keyPattern())) {
        throw TracedError(fmt::format("key must match '^[A-Za-z]\\w{{0,31}}$' ({})", def.Key));
      }
      // The type is checked even for a key without a getter, where the valuer is then discarded.
      auto exec = valuerOf(def.Type, def.Key);
      if (!exec) throw TracedError(fmt::format("invalid property type '{}'", def.Type));
      if (def.Getter.empty()) {
        (*getters_)[def.Key] = std::nullopt;
        continue;
      }
      if (!RE2::FullMatch(def.Getter, getterPattern())) {
        throw TracedError(fmt::format("getter must match '^[a-z][a-z0-9_]{{0,30}}[a-z0-9]$' ({})", def.Getter));
      }
      (*getters_)[def.Key] = getter{def.Getter, std::move(*exec), def.Setter};
    }
  } catch (const std::exception& e) {
    return TraitError(e.what(), std::string(text));
  }
  return std::nullopt;
}

// Calling the function builds its static pattern now and not during the first init that meets a
// getter.
void initTraitPatterns() { (void)getterPattern(); }

}  // namespace kestlib
