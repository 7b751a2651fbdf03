/*
 * Builds an API's help description from the parser's parameter tables and turns it into JSON. Spec
 * forms the URI first, in the order the tables hold, then makes one map per parameter and sorts
 * these by name; Mapify copies the result into an object. The tables are read as they stand, so
 * their order shows in the URI.
 */
#include "restle/help.h"

#include "restle/parser.h"

#include "platform/json/tree.h"

#include <boost/json/array.hpp>

#include <algorithm>

namespace restle {
namespace {

std::string wrapped(const Param& p) { return p.Required ? "<" + p.Name + ">" : "[" + p.Name + "]"; }

// Widens int and float to the number types the JSON value holds; an absent value becomes null.
boost::json::value toJson(const Value& value) {
  return std::visit(
      [](const auto& v) -> boost::json::value {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, Bytes>) {
          return platform::json::bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
        } else if constexpr (std::is_same_v<V, int>) {
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_same_v<V, float>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return boost::json::string(v);
        } else {
          return v;
        }
      },
      value);
}

boost::json::object argMap(const Param& p) {
  boost::json::object arg;
  arg["name"] = p.Name;
  arg["type"] = p.Type;
  arg["required"] = p.Required;
  arg["position"] = p.Position;
  arg["memo"] = p.Memo;
  if (!p.verbs.empty()) arg["methods"] = p.verbs.String();
  if (!p.Required) arg["default"] = toJson(p.Default);
  if (p.Check) {
    // Check without a value asks for the rule's text; a check that gives none leaves the key out.
    if (auto rule = p.Check(std::nullopt)) arg["check"] = *rule;
  }
  return platform::json::sortedObject(std::move(arg));
}

}  // namespace

Error Parser::Spec(std::vector<std::string> errs) const {
  Error help;
  help.Errs = std::move(errs);
  help.Purpose = help_;
  std::string positional;
  for (std::size_t i = 0; i < pdef_.size(); ++i) {
    if (i > 0) positional += '/';
    positional += wrapped(pdef_[i]);
  }
  // The root route has an empty path_: alone it shows as "/", with a positional parameter as
  // "/[p]".
  if (positional.empty()) {
    help.Uri = path_.empty() ? "/" : path_;
  } else {
    help.Uri = path_ + "/" + positional;
  }
  for (std::size_t i = 0; i < qdef_.size(); ++i) {
    help.Uri += i == 0 ? '?' : '&';
    help.Uri += wrapped(qdef_[i]);
  }
  for (const auto& p : pdef_) help.Args.push_back(argMap(p));
  for (const auto& p : qdef_) help.Args.push_back(argMap(p));
  std::stable_sort(help.Args.begin(), help.Args.end(), [](const auto& a, const auto& b) {
    return a.at("name").as_string() < b.at("name").as_string();
  });
  return help;
}

boost::json::object Error::Mapify() const {
  // The object keeps insertion order, so the keys go in already sorted: arg, err, for, uri.
  boost::json::object out;
  boost::json::array args;
  for (const auto& arg : Args) args.emplace_back(arg);
  out["arg"] = std::move(args);
  if (!Errs.empty()) {
    boost::json::array errs;
    for (const auto& err : Errs) errs.emplace_back(err);
    out["err"] = std::move(errs);
  }
  out["for"] = Purpose;
  out["uri"] = Uri;
  return out;
}

}  // namespace restle
