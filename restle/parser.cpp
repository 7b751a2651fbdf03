/*
 * Turns a declared parameter table into a request reader. Init checks the rows, brings types and
 * defaults to one stored form, and splits the table into positional rows sorted by position and
 * named rows sorted by name. Parse cuts the path into segments, hands them to the positional rows,
 * then gathers the named sources through collectNamed and hands those texts to the named rows. The
 * two sorts also fix the order in which errors appear. Init has to come first, since Parse works
 * from what it stored.
 */
#include "restle/parser.h"

#include "restle/exception.h"
#include "restle/internal/collect.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace restle {
namespace {

// Changes ASCII letters alone, so the locale has no effect and UTF-8 bytes stay whole.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  // Blank text must leave here, because substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// `s` in double quotes with Go-style escapes, as error texts show names that may be odd.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Unsigned, because where char is signed a UTF-8 byte such as 0xe4 would be negative, count as
    // below 0x20 and be escaped.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Blank pieces are skipped, so "" and "," both give the empty list, which means every method; "
// get , DELETE " gives 1 + 4 = 5.
HttpMethods verbsOf(const Param& row) {
  std::vector<HttpMethod> verbs;
  std::string_view rest = row.Methods;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = trimSpace(rest.substr(0, comma));
    if (!piece.empty()) {
      HttpMethod m(piece);
      // An unknown name must stop here: one member of value 0 makes the whole list 0, and the row
      // would match no request.
      if (m.Value() == 0) internal::raise(fmt::format("invalid HTTP method {} (arg:{})", quote(piece), row.Name));
      verbs.push_back(m);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return HttpMethods(std::move(verbs));
}

// The row's default in the stored kind of `type`, or the type's zero value when it has none.
Value defaultFor(const Param& row, const std::string& type) {
  const Value& given = row.Default;
  bool absent = std::holds_alternative<std::monostate>(given);
  auto refuse = [&](std::string_view wanted) -> Value {
    internal::raise(fmt::format("default value of '{}' must be {} (given: {})", row.Name, wanted, typeName(given)));
  };
  if (type == "int") {
    if (absent) return std::int64_t{0};
    if (const auto* v = std::get_if<std::int64_t>(&given)) return *v;
    // A literal such as `.Default = 1` arrives as int and is widened, so the stored default is an
    // int64.
    if (const auto* v = std::get_if<int>(&given)) return static_cast<std::int64_t>(*v);
    return refuse("int or int64");
  }
  if (type == "float") {
    if (absent) return 0.0;
    if (const auto* v = std::get_if<double>(&given)) return *v;
    if (const auto* v = std::get_if<float>(&given)) return static_cast<double>(*v);
    return refuse("float");
  }
  if (type == "bool") {
    if (absent) return false;
    if (std::holds_alternative<bool>(given)) return given;
    return refuse("bool");
  }
  if (type == "blob") {
    if (absent) return Bytes{};
    if (std::holds_alternative<Bytes>(given)) return given;
    return refuse("[]byte");
  }
  if (type == "string") {
    if (absent) return std::string();
    if (std::holds_alternative<std::string>(given)) return given;
    return refuse("string");
  }
  internal::raise(fmt::format("invalid param type '{}'", row.Type));
}

// Stands for a parameter that was not given, as opposed to one given with an empty text.
const std::vector<std::string> kNoTexts;

}  // namespace

void Parser::Init(std::string_view route, std::vector<Param> table) {
  // Cleared first, so a raise below leaves Ready() false even after an earlier successful Init.
  init_ = false;
  std::set<std::string, std::less<>> seen;
  std::vector<Param> named, positional;
  std::string purpose;
  for (auto& row : table) {
    // The purpose row counts too: a second row with an empty name is a duplicate.
    if (!seen.insert(row.Name).second) internal::raise(fmt::format("arg name '{}' duplicated", row.Name));
    if (row.Name.empty()) {
      purpose = row.Memo;
      continue;
    }
    row.verbs = verbsOf(row);
    std::string type = row.Type.empty() ? "string" : lower(row.Type);
    row.Default = defaultFor(row, type);
    row.Type = std::move(type);
    (row.Position > 0 ? positional : named).push_back(std::move(row));
  }
  std::stable_sort(positional.begin(), positional.end(),
                   [](const Param& a, const Param& b) { return a.Position < b.Position; });
  // After the sort equal positions are neighbours, so comparing each row with the one before finds
  // them.
  for (std::size_t i = 1; i < positional.size(); ++i) {
    if (positional[i - 1].Position == positional[i].Position) {
      internal::raise(fmt::format("same position ('{}', '{}')", positional[i - 1].Name, positional[i].Name));
    }
  }
  std::stable_sort(named.begin(), named.end(), [](const Param& a, const Param& b) { return a.Name < b.Name; });
  qdef_ = std::move(named);
  pdef_ = std::move(positional);
  help_ = std::move(purpose);
  // "/api/x/" becomes "/api/x" and "/" becomes "", which keeps the offset in Parse right for the
  // root too.
  path_ = std::string(route.ends_with('/') ? route.substr(0, route.size() - 1) : route);
  init_ = true;
}

Result Parser::Parse(const platform::httpd::Request& request) const {
  Result result;
  const std::string& path = request.path;
  // With route "/x", the paths "/x" and "/x/" give no segment, "/x/a" gives "a", and "/x/a/" gives
  // "a" and "".
  if (path.size() > path_.size() + 1) {
    std::string_view rest = std::string_view(path).substr(path_.size() + 1);
    for (;;) {
      auto slash = rest.find('/');
      result.args_.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }

  // An unknown method has value 0, so the AND below fails for every row, even one open to all
  // methods.
  const std::uint16_t method = HttpMethod(request.method).Value();
  auto readFor = [method](const Param& p) { return (p.verbs.Value() & method) != 0; };

  for (std::size_t k = 0; k < pdef_.size(); ++k) {
    // A skipped row still uses up its index, so the rows after it keep their segments.
    if (!readFor(pdef_[k])) continue;
    if (k < result.args_.size()) {
      result.parse(pdef_[k], {result.args_[k]});
    } else {
      result.parse(pdef_[k], kNoTexts);
    }
  }

  internal::Fields named;
  // The positional results stay, but no named row is read: no value, default, Has entry or
  // "missing" error follows.
  if (auto err = internal::collectNamed(request, named)) {
    result.errs_.push_back(std::move(*err));
    return result;
  }
  for (const auto& p : qdef_) {
    if (!readFor(p)) continue;
    auto it = named.find(p.Name);
    bool given = it != named.end();
    // Recorded before the conversion, so Has is true even for a given text that fails to convert.
    result.has_[p.Name] = given;
    result.parse(p, given ? it->second : kNoTexts);
  }
  return result;
}

std::vector<std::string> Parser::Routes() const {
  // The root's stored path is empty, and path_ + "/" would only repeat "/".
  if (path_.empty()) return {"/"};
  return {path_, path_ + "/"};
}

}  // namespace restle
