/*
 * Reads, merges and writes maps of short keys and text values. Input from text, JSON or another
 * map goes through normalize into a scratch map, and only when every entry has passed is the
 * scratch copied into the receiver; that order is what makes a failed call leave no trace. Output
 * normalises again, because callers can also write to the underlying map directly. Only fromStored
 * takes entries in unchecked, so a bad one shows up when the map is next written.
 */
#include "kestlib/prop.h"

#include "platform/encoding/utf8.h"
#include "platform/json/encode.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"

#include <boost/json/object.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace kestlib {

namespace {

using platform::encoding::decodeRune;

[[noreturn]] void fail(const std::string& text) { throw platform::stack::TracedError(text, 1); }

void checkFormat(PropFormat format) {
  if (format != PropComma && format != PropLine) fail("invalid PropFormat (" + std::to_string(format) + ")");
}

// An ASCII letter, then up to 31 ASCII letters, digits or underscores, to the end of the text.
const RE2& keyPattern() {
  // Compiled on first use and then shared. In RE2 \w covers ASCII only, so an accented letter is
  // refused.
  static const RE2 pattern("^[A-Za-z]\\w{0,31}$");
  return pattern;
}

// The members of a JSON object of texts (none for null).
std::vector<std::pair<std::string, std::string>> textMembers(const boost::json::value& parsed) {
  std::vector<std::pair<std::string, std::string>> members;
  if (parsed.is_null()) return members;
  const auto* object = parsed.if_object();
  if (object == nullptr) fail("json: props are not an object");
  for (const auto& member : *object) {
    if (!member.value().is_string()) fail("json: value of '" + std::string(member.key()) + "' is not a text");
    members.emplace_back(std::string(member.key()), std::string(member.value().get_string()));
  }
  return members;
}

std::vector<std::pair<std::string, std::string>> textMembers(std::string_view bytes) {
  boost::json::value parsed;
  try {
    // Invalid UTF-8 is let through here because normalize turns it into U+FFFD; Parse, by
    // contrast, refuses it.
    parsed = platform::json::parse(bytes, {.allowInvalidUtf8 = true});
  } catch (const std::system_error& e) {
    fail("json: " + e.code().message());
  }
  return textMembers(parsed);
}

void normalizedInto(Prop& self, std::vector<std::pair<std::string, std::string>> members) {
  Prop scratch;
  for (auto& [key, value] : members) {
    // A throw here leaves self untouched. Keys that become equal once trimmed, such as " a" and
    // "a", share one scratch entry, and the later one wins.
    Prop::normalize(key, value);
    scratch[std::move(key)] = std::move(value);
  }
  for (auto& [key, value] : scratch) self[key] = std::move(value);
}

template <class Map>
bool mergeInto(Prop& self, const Map& other) {
  Prop scratch;
  for (const auto& [key, value] : other) {
    std::string k = key, v = value;
    Prop::normalize(k, v);
    scratch[std::move(k)] = std::move(v);
  }
  bool changed = false;
  for (auto& [key, value] : scratch) {
    auto found = self.find(key);
    // The held value is compared raw: a held " old " differs from an offered " old ", which is
    // "old" by now, so it is rewritten and reported as a change.
    if (found != self.end() && found->second == value) continue;
    self[key] = value;
    changed = true;
  }
  return changed;
}

}  // namespace

bool isWhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto rune = decodeRune(text, begin);
    if (!isWhiteSpace(rune.cp)) break;
    begin += rune.size;
  }
  // UTF-8 is decoded forwards only, so the end is found by remembering the last non-blank. For "a
  // b " it goes 1, 3 and stays at 3; for blank text it stays at begin, giving an empty view. The
  // result points into the caller's text.
  std::size_t end = begin;  // the end of the last character that is no white space
  for (std::size_t i = begin; i < text.size();) {
    auto rune = decodeRune(text, i);
    i += rune.size;
    if (!isWhiteSpace(rune.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

// Both arguments are written only after all checks, so a throw leaves them unchanged. The value "
// x  y " first collapses to " x y ", and the final trim gives "x y".
void Prop::normalize(std::string& key, std::string& value) {
  std::string cleanKey(trimWhiteSpace(key));
  if (!RE2::FullMatch(cleanKey, keyPattern())) fail("key format error");
  std::string out;
  out.reserve(value.size());
  bool inSpace = false;
  for (std::size_t i = 0; i < value.size();) {
    auto rune = decodeRune(value, i);
    i += rune.size;
    if (rune.cp == U',') fail("key contains comma");
    if (isWhiteSpace(rune.cp)) {
      if (!inSpace) out += ' ';
      inSpace = true;
    } else {
      platform::encoding::appendUtf8(out, rune.cp);
      inSpace = false;
    }
  }
  key = std::move(cleanKey);
  value = std::string(trimWhiteSpace(out));
}

void Prop::Parse(std::string_view text, PropFormat format) {
  checkFormat(format);
  char separator = format == PropComma ? ',' : '\n';
  Prop scratch;
  // With <=, empty text and text ending in a separator yield one last empty piece, which is
  // skipped. In "a:1," the second round starts at 4, the size, and sets at to 5, ending the loop.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = std::min(text.find(separator, at), text.size());
    std::string_view piece = trimWhiteSpace(text.substr(at, end - at));
    at = end + 1;
    if (piece.empty()) continue;
    // Must come before normalize, which would replace the bad bytes instead of refusing them.
    if (!platform::encoding::validUtf8(piece)) fail("prop is not UTF-8");
    std::size_t colon = piece.find(':');
    std::string key(piece.substr(0, colon));
    std::string value(colon == std::string_view::npos ? std::string_view() : piece.substr(colon + 1));
    normalize(key, value);
    scratch[std::move(key)] = std::move(value);
  }
  for (auto& [key, value] : scratch) (*this)[key] = std::move(value);
}

std::string Prop::Serialize(PropFormat format) const {
  checkFormat(format);
  std::vector<std::string> items;
  for (const auto& [key, value] : *this) {
    std::string k = key, v = value;
    normalize(k, v);
    if (!v.empty()) items.push_back(k + ":" + v);
  }
  // Sorting whole items differs from key order: "a1:x" comes before "a:y" because '1' is below
  // ':'.
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& item : items) {
    // An item holds at least a key and a colon, so out is empty only before the first one.
    if (!out.empty()) out += format == PropComma ? ',' : '\n';
    out += item;
  }
  return out;
}

std::map<std::string, std::string> Prop::exported() const {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : *this) {
    std::string k = key, v = value;
    normalize(k, v);
    if (!v.empty()) out[std::move(k)] = std::move(v);
  }
  return out;
}

std::string Prop::MarshalJSON() const {
  boost::json::object object;
  for (auto& [key, value] : exported()) object.emplace(key, value);  // in key order
  return platform::json::encode(object, {.indent = 0, .newline = false});
}

void Prop::UnmarshalJSON(std::string_view bytes) { normalizedInto(*this, textMembers(bytes)); }

void Prop::UnmarshalValue(const boost::json::value& parsed) { normalizedInto(*this, textMembers(parsed)); }

Prop Prop::fromStored(std::string_view bytes) {
  Prop out;
  // Skipping normalize lets a value like "x,y" load, but Serialize will then raise "key contains
  // comma".
  for (auto& [key, value] : textMembers(bytes)) out[std::move(key)] = std::move(value);
  return out;
}

bool Prop::Merge(const std::map<std::string, std::string, std::less<>>& other) { return mergeInto(*this, other); }
bool Prop::Merge(const std::map<std::string, std::string>& other) { return mergeInto(*this, other); }

bool Prop::Has(std::string_view key) const {
  // The key is looked up as given, not trimmed.
  auto found = find(key);
  return found != end() && !trimWhiteSpace(found->second).empty();
}

}  // namespace kestlib
