/*
 * Converts network records between three forms: database rows, C++ structs and flat JSON objects
 * whose values are texts. Reading goes from bytes through objectOf to Create, which sends values
 * through textOf, decimal and fromMillis; writing goes through toJSON to compact. Failures inside
 * the member walk of Create are logged and raised again, while malformed JSON and a missing name
 * are raised without that log entry. The row constructors bypass Create, so they do not demand a
 * name.
 */
#include "kestlib/conf.h"

#include "logra/catch.h"
#include "platform/json/encode.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace kestlib {

namespace {

using platform::stack::TracedError;

// `what` names the record type in the message, so a failure tells both the record and the key.
std::string textOf(const boost::json::value& value, std::string_view what, std::string_view key) {
  if (!value.is_string()) {
    throw TracedError(std::string(what) + ": value of '" + std::string(key) + "' is not a text");
  }
  return std::string(value.get_string());
}

// A decimal integer with an optional sign, the whole text.
std::int64_t decimal(const std::string& text, std::string_view key) {
  std::string_view digits = text;
  // from_chars accepts "-" but not "+", so one leading plus is dropped: "+5" gives 5. In "+-5" the
  // plus stays, which makes the parse fail instead of yielding -5.
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the general error below, which would otherwise report a well-formed but too
  // large number as a syntax error.
  if (ec == std::errc::result_out_of_range) {
    throw TracedError("parsing '" + std::string(key) + "' \"" + text + "\": value out of range");
  }
  // from_chars stops at the first character it cannot use: "12a" parses as 12 with `end` at "a",
  // so `end` must be compared with the end of the text.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    throw TracedError("parsing '" + std::string(key) + "' \"" + text + "\": invalid syntax");
  }
  return value;
}

// Milliseconds as a time point; beyond what microseconds hold (some 292,000 years) raises.
rowkit::TimePoint fromMillis(std::int64_t ms, std::string_view key) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 1000;
  // Checked before multiplying, because signed overflow is undefined. The bound is
  // 9223372036854775 ms either way.
  if (ms > kMost || ms < -kMost) throw TracedError("parsing '" + std::string(key) + "': time out of range");
  return rowkit::TimePoint(std::chrono::microseconds(ms * 1000));
}

// Runs `body`; a failure is logged with its call stack and raised again.
template <class Body>
void logged(Body&& body) {
  try {
    body();
  } catch (...) {
    // Must run inside the handler, where current_exception still refers to the failure; the bare
    // throw then passes on the same exception with its type intact.
    logra::Catch(std::current_exception());
    throw;
  }
}

boost::json::object objectOf(std::string_view bytes) {
  boost::json::value parsed;
  try {
    parsed = platform::json::parse(bytes, {.allowInvalidUtf8 = true});
  } catch (const std::system_error& e) {
    throw TracedError("json: " + e.code().message());
  }
  if (!parsed.is_object()) throw TracedError("json: not an object");
  return std::move(parsed.get_object());
}

std::string compact(const boost::json::object& object) {
  return platform::json::encode(object, {.indent = 0, .newline = false});
}

}  // namespace

std::int64_t unixMillis(rowkit::TimePoint t) {
  // floor rounds towards the past, so a time 1 µs before the epoch gives -1; duration_cast would
  // round it to 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::map<std::string, std::string> NetSpec::Export() const {
  // The properties go in first so that the assignments below overwrite those named like a field;
  // the other order would let a property "name" hide Name.
  std::map<std::string, std::string> out(Props.begin(), Props.end());
  out["ident"] = Ident;
  out["name"] = Name;
  out["title"] = Title;
  out["owner"] = std::to_string(Owner);
  out["valid"] = std::to_string(Valid);
  out["created"] = std::to_string(unixMillis(Created));
  out["updated"] = std::to_string(unixMillis(Updated));
  return out;
}

boost::json::object NetSpec::toJSON() const {
  boost::json::object object;
  for (auto& [key, value] : Export()) object.emplace(key, value);  // in key order
  return object;
}

std::string NetSpec::MarshalJSON() const { return compact(toJSON()); }

void NetSpec::Create(const boost::json::object& m) {
  // Without this, a name left from an earlier use of the record would pass the check after the
  // walk.
  Name.clear();
  // Collected aside, so a failure halfway leaves Props as they were.
  Prop props;
  logged([&] {
    for (const auto& member : m) {
      std::string_view key = member.key();
      // Converted before the key is looked at, so the values of unknown keys must be texts too,
      // since they become properties.
      std::string text = textOf(member.value(), "NetSpec", key);
      if (key == "ident") Ident = std::move(text);
      else if (key == "name") Name = std::move(text);
      else if (key == "title") Title = std::move(text);
      else if (key == "owner") Owner = decimal(text, key);
      else if (key == "valid") Valid = decimal(text, key);
      else if (key == "created") Created = fromMillis(decimal(text, key), key);
      else if (key == "updated") Updated = fromMillis(decimal(text, key), key);
      else props[std::string(key)] = std::move(text);
    }
  });
  if (Name.empty()) throw TracedError("missing 'name'");
  Props = std::move(props);
}

// objectOf runs first, so bytes that are not a JSON object leave the whole record untouched, Name
// included.
void NetSpec::UnmarshalJSON(std::string_view bytes) { Create(objectOf(bytes)); }

boost::json::object NetAuth::toJSON() const {
  // The members are inserted by hand in byte order of their keys; keep that order when adding one.
  boost::json::object object;
  object["created"] = std::to_string(unixMillis(Created));
  if (!Ident.empty()) object["ident"] = Ident;
  object["spec"] = Spec;
  object["updated"] = std::to_string(unixMillis(Updated));
  return object;
}

std::string NetAuth::MarshalJSON() const { return compact(toJSON()); }

void NetAuth::Create(const boost::json::object& m) {
  logged([&] {
    for (const auto& member : m) {
      std::string_view key = member.key();
      // textOf is called per known key, so an ignored key may hold a value of another type, unlike
      // in NetSpec::Create.
      if (key == "ident") Ident = textOf(member.value(), "NetAuth", key);
      else if (key == "spec") Spec = textOf(member.value(), "NetAuth", key);
      else if (key == "created") Created = fromMillis(decimal(textOf(member.value(), "NetAuth", key), key), key);
      else if (key == "updated") Updated = fromMillis(decimal(textOf(member.value(), "NetAuth", key), key), key);
    }
  });
}

void NetAuth::UnmarshalJSON(std::string_view bytes) { Create(objectOf(bytes)); }

NetSpec rec2NetSpec(const rowkit::Record& row) {
  NetSpec spec;
  auto [props, present] = row.NStr("props");
  // Trimming serves the blank test alone; fromStored gets the stored text untrimmed.
  if (present && !trimWhiteSpace(props).empty()) spec.Props = Prop::fromStored(props);
  spec.Ident = row.Str("ident");
  spec.Name = row.Str("name");
  spec.Title = row.Str("title");
  spec.Owner = row.Int("owner");
  spec.Valid = row.Int("valid");
  spec.Created = row.Time("created");
  spec.Updated = row.Time("updated");
  return spec;
}

NetAuth rec2NetAuth(const rowkit::Record& row) {
  // Filled by position: Ident and Spec are both texts, so reordering the fields of NetAuth would
  // swap them without a compile error.
  return NetAuth{row.Str("ident"), row.Str("spec"), row.Time("created"), row.Time("updated")};
}

}  // namespace kestlib
