// The property map of a network: short keys with text values. It travels as a one-line text
// of "key:val" items separated by commas (format 0), the same items one per line (format 1),
// and a JSON object of texts; every form passes through one normalisation (`Prop::normalize`),
// so that keys and values look the same whichever way they came in.
//
//   kestlib::Prop props;  props.Parse("a:1, b : x  y ,c", kestlib::PropComma);  // c is ""
//   props.Serialize(kestlib::PropComma) == "a:1,b:x y";   props.Encode() == R"({"a":"1","b":"x y"})"
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestlib {

// The text form: 0 items separated by ",", 1 items separated by a newline.
using PropFormat = std::uint8_t;
inline constexpr PropFormat PropComma = 0;
inline constexpr PropFormat PropLine = 1;

// Keys and values. An empty value is a valid entry in memory but counts as absent in every
// stored or sent form. Failures raise platform::stack::TracedError with the texts named below;
// an operation that fails leaves the map as it was.
class Prop : public std::map<std::string, std::string, std::less<>> {
 public:
  using std::map<std::string, std::string, std::less<>>::map;

  // Checks and cleans one entry in place: the key loses its surrounding white space and must be
  // an ASCII letter followed by at most 31 ASCII letters, digits or underscores ("key format
  // error"); the value, read as UTF-8 with each invalid byte as U+FFFD, must hold no comma ("key
  // contains comma"), and each run of Unicode white space in it becomes one blank, none at its
  // ends.
  static void normalize(std::string& key, std::string& value);

  // Adds the items of `text` in `format`: split at each separator, each piece trimmed (empty
  // ones skipped), refused when not valid UTF-8 ("prop is not UTF-8"), split at its first ":"
  // (no ":" gives an empty value) and normalised; a later piece wins over an earlier one of the
  // same key. All or nothing: keys the text does not name keep their values. A format other
  // than 0 or 1 raises "invalid PropFormat (<n>)".
  void Parse(std::string_view text, PropFormat format);

  // The text form: every entry normalised, empty values left out, the "key:value" items sorted
  // in byte order and joined by the separator of `format` ("" for none).
  std::string Serialize(PropFormat format) const;

  // The normalised copy without empty values.
  std::map<std::string, std::string> exported() const;

  // The JSON form: exported() as one compact object of texts, keys in byte order.
  std::string MarshalJSON() const;
  std::string Encode() const { return MarshalJSON(); }

  // Adds the entries of a JSON object whose values are all texts (null adds none), each
  // normalised, empty values included. All or nothing; any other JSON raises the decoder's
  // error.
  void UnmarshalJSON(std::string_view bytes);
  void Decode(std::string_view text) { UnmarshalJSON(text); }
  // The same for a JSON value already parsed (a scheduler's answer).
  void UnmarshalValue(const boost::json::value& parsed);

  // Applies the normalised entries of `other`; true when an entry was added or its value
  // changed (an empty value for a missing key counts as a change). The map's own entries are
  // compared as they stand.
  bool Merge(const std::map<std::string, std::string, std::less<>>& other);
  bool Merge(const std::map<std::string, std::string>& other);

  // The entries of a JSON object of texts exactly as they stand, not normalised (null and an
  // empty object give none); any other JSON raises the decoder's error.
  static Prop fromStored(std::string_view bytes);

  // True when `key`'s value, its surrounding white space removed, is not empty.
  bool Has(std::string_view key) const;
};

// Whether `cp` is Unicode White_Space (U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isWhiteSpace(char32_t cp);

// `text` without the Unicode white space at its ends (invalid bytes are not white space).
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace kestlib
