// Property traits: a list of typed property definitions, written in YAML, compiled into a help
// text and one typed getter per key that names one.
//
//   kestlib::trait t;
//   if (auto error = t.init(yamlText)) log(error->Error(), error->Ref);   // "invalid trait definition"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace kestlib {

// One entry of a property list. An entry without a key is the list's own help entry.
struct propDef {
  std::string Key;
  std::string Type;    // "bool", "int64", "string", "float64", or empty (text)
  std::string Help;
  std::string Getter;  // empty: the key has no getter
  bool Setter = false;
};

// A property's typed value.
using TraitValue = std::variant<std::string, std::int64_t, double, bool>;

// What a valuer gives: the value, and the error when the text was not accepted (the value is
// then the zero value of the type).
struct Valued {
  TraitValue value;
  std::optional<std::string> error;
};

// The parser of one property's text value.
using valuer = std::function<Valued(std::string_view text)>;

// The valuer of `type` for the property `key`: "string" or none takes any text; "int64" an
// integer with optional sign, decimal, "0x", "0o", "0b" or a leading 0 (octal), underscores
// between digits, within 64 bits; "float64" a decimal or exponent number within the double
// range; "bool" "1", "t", "T", "TRUE", "true", "True" or "0", "f", "F", "FALSE", "false",
// "False". A refused text gives the error "value of '<key>' (<type>) is not <text>". Nothing for
// another type.
std::optional<valuer> valuerOf(std::string_view type, std::string key);

struct getter {
  std::string name;
  valuer exec;
  bool set = false;
};

// The error of an invalid list: `Err` is always "invalid trait definition", `Ref` the reason,
// `Src` the list's YAML text. Its text (what(), Error()) is `Err`.
class TraitError : public std::runtime_error {
 public:
  TraitError(std::string ref, std::string src);
  std::string Err = "invalid trait definition";
  std::string Ref;
  std::string Src;
  const std::string& Error() const { return Err; }
};

class trait {
 public:
  // Compiles the YAML list `text` (a sequence of maps with "key", "type", "help", "getter",
  // "setter"): at most one entry without a key (its help becomes the trait's help; a second
  // raises "trait help already defined"), keys unique ("key '%s' already defined") and matching
  // "^[A-Za-z]\w{0,31}$", types none, "bool", "int64", "string", "float64" ("invalid property
  // type '%s'"), getters matching "^[a-z][a-z0-9_]{0,30}[a-z0-9]$". Gives the first failure as a
  // TraitError; the entries filed before it stay. A trait compiled before is left as it is and
  // gives no error.
  std::optional<TraitError> init(std::string_view text);

  const std::string& help() const { return help_; }
  // The compiled keys, each with its getter or none; nothing before init.
  const std::optional<std::map<std::string, std::optional<getter>>>& getters() const { return getters_; }

 private:
  std::string help_;
  std::optional<std::map<std::string, std::optional<getter>>> getters_;
};

// Compiles the getter pattern of init; part of the shared module's start (traits.h).
void initTraitPatterns();

}  // namespace kestlib
