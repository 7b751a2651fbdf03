/*
 * Turns the texts of a request parameter into a typed list stored under its name, and reads such
 * lists back. Parsing picks a converter by the parameter's type and collects problems as error
 * texts instead of raising. The readers all go through one lookup that separates an absent name,
 * which yields an empty or zero value, from a name holding another type, which raises. A default
 * takes the place of absent texts, and for some types also of a single empty text.
 */
#include "restle/result.h"

#include "restle/exception.h"
#include "restle/internal/convert.h"

#include "platform/encoding/base64.h"

#include <fmt/format.h>

#include <array>

namespace restle {
// The names are indexed by the variant's alternative, so their order must follow that of Values: a
// list of doubles has index 2 and gives "[]float64". A new alternative needs its name at the same
// position.
std::string typeName(const Values& values) {
  static constexpr std::array<const char*, std::variant_size_v<Values>> kNames = {
      "[]string", "[]int64", "[]float64", "[]bool", "[][]byte"};
  return kNames[values.index()];
}

template <class T>
const std::vector<T>* Result::find(std::string_view name, std::string_view kind) const {
  // T alone decides whether the type matches; kind only words the error. Asking for integers under
  // a name that holds strings raises "parameter 'page' is []string, not integer". The returned
  // pointer refers into opts_, so the readers copy from it at once.
  auto it = opts_.find(name);
  if (it == opts_.end()) return nullptr;
  if (const auto* list = std::get_if<std::vector<T>>(&it->second)) return list;
  internal::raise(fmt::format("parameter '{}' is {}, not {}", name, typeName(it->second), kind));
}

std::vector<std::string> Result::Strings(std::string_view name) const {
  const auto* list = find<std::string>(name, "string");
  return list != nullptr ? *list : std::vector<std::string>{};
}

std::vector<std::int64_t> Result::Integers(std::string_view name) const {
  const auto* list = find<std::int64_t>(name, "integer");
  return list != nullptr ? *list : std::vector<std::int64_t>{};
}

std::vector<bool> Result::Bools(std::string_view name) const {
  const auto* list = find<bool>(name, "bool");
  return list != nullptr ? *list : std::vector<bool>{};
}

std::vector<double> Result::Floats(std::string_view name) const {
  const auto* list = find<double>(name, "float");
  return list != nullptr ? *list : std::vector<double>{};
}

std::vector<Bytes> Result::Blobs(std::string_view name) const {
  const auto* list = find<Bytes>(name, "blob");
  return list != nullptr ? *list : std::vector<Bytes>{};
}

std::string Result::String(std::string_view name) const {
  const auto* list = find<std::string>(name, "string");
  // A stored list can be empty, and front() on an empty vector is undefined, so both conditions
  // are tested before the first value is read.
  return list != nullptr && !list->empty() ? list->front() : std::string();
}

std::int64_t Result::Integer(std::string_view name) const {
  const auto* list = find<std::int64_t>(name, "integer");
  return list != nullptr && !list->empty() ? list->front() : 0;
}

bool Result::Bool(std::string_view name) const {
  const auto* list = find<bool>(name, "bool");
  return list != nullptr && !list->empty() && list->front();
}

double Result::Float(std::string_view name) const {
  const auto* list = find<double>(name, "float");
  return list != nullptr && !list->empty() ? list->front() : 0.0;
}

Bytes Result::Blob(std::string_view name) const {
  const auto* list = find<Bytes>(name, "blob");
  return list != nullptr && !list->empty() ? list->front() : Bytes();
}

bool Result::Has(std::string_view name) const {
  auto it = has_.find(name);
  // A name can be present with the value false, so finding the key is not enough.
  return it != has_.end() && it->second;
}

namespace {

// Converts every text with `convert` (which gives nothing for a text it refuses, after adding
// the error); on success runs the check on each value and gives the list.
template <class T, class Convert>
std::optional<std::vector<T>> convertAll(const Param& param, const std::vector<std::string>& texts,
                                         std::vector<std::string>& errs, Convert convert) {
  // Conversion stops at the first refused text, so a parameter reports at most one conversion
  // error, and no check runs on the values before it.
  std::vector<T> values;
  values.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::optional<T> value = convert(texts[i], i);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  // Checks run only once all texts are converted. Each failing value adds its own error, yet the
  // list is still returned, so values can be stored alongside errors. Bool lists are not checked.
  if constexpr (!std::is_same_v<T, bool>) {
    if (param.Check) {
      for (const auto& value : values) {
        if (auto err = param.Check(Value(value))) errs.push_back(std::move(*err));
      }
    }
  }
  return values;
}

// The default as the one-element list of its type.
Values defaultList(const Param& param) {
  // The visitor names Values as its return type because its branches build different vector types,
  // which must convert to one result.
  return std::visit(
      [](const auto& v) -> Values {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return std::vector<std::string>{v};
        else if constexpr (std::is_same_v<V, std::int64_t>) return std::vector<std::int64_t>{v};
        else if constexpr (std::is_same_v<V, double>) return std::vector<double>{v};
        else if constexpr (std::is_same_v<V, bool>) return std::vector<bool>{v};
        else if constexpr (std::is_same_v<V, Bytes>) return std::vector<Bytes>{v};
        else return std::vector<std::string>{};  // Init leaves no other kind in a table
      },
      param.Default);
}

template <class T>
T defaultOf(const Param& param) {
  // A default of another type, or none at all, gives T{}, for example 0 for an integer.
  const T* value = std::get_if<T>(&param.Default);
  return value != nullptr ? *value : T{};
}

}  // namespace

void Result::parse(const Param& param, const std::vector<std::string>& texts) {
  // A missing required parameter gets an error and no entry, so the readers see it as absent. A
  // default is stored as it is, without running Check.
  if (texts.empty()) {
    if (param.Required) {
      errs_.push_back(fmt::format("missing '{}'", param.Name));
    } else {
      opts_[param.Name] = defaultList(param);
    }
    return;
  }
  const std::string& type = param.Type;
  const std::string& name = param.Name;
  auto fail = [&](std::string text) { errs_.push_back(std::move(text)); };
  // Stays empty when a text is refused, which keeps the final step from storing a partial list.
  std::optional<Values> values;
  if (type == "int") {
    values = convertAll<std::int64_t>(param, texts, errs_, [&](const std::string& text, std::size_t) {
      // An empty text stands for the default at its own position: with default 1, the texts "5",
      // "" and "7" give 5, 1, 7. With "x" last, the error is added and nothing is stored.
      if (text.empty()) return std::optional<std::int64_t>(defaultOf<std::int64_t>(param));
      auto v = internal::parseInteger(text);
      if (!v) fail(fmt::format("'{}' is not an integer (arg:{})", text, name));
      return v;
    });
  } else if (type == "float") {
    values = convertAll<double>(param, texts, errs_, [&](const std::string& text, std::size_t) {
      if (text.empty()) return std::optional<double>(defaultOf<double>(param));
      auto v = internal::parseFloat(text);
      if (!v) fail(fmt::format("'{}' is not a float (arg:{})", text, name));
      return v;
    });
  } else if (type == "bool") {
    values = convertAll<bool>(param, texts, errs_, [&](const std::string& text, std::size_t) {
      // An empty text has no default here; it goes to parseBool like any other text.
      auto v = internal::parseBool(text);
      if (!v) fail(fmt::format("'{}' is not a bool (arg:{})", text, name));
      return v;
    });
  } else if (type == "blob") {
    values = convertAll<Bytes>(param, texts, errs_, [&](const std::string& text, std::size_t i) {
      if (text.empty()) return std::optional<Bytes>(defaultOf<Bytes>(param));
      auto raw = platform::encoding::base64Decode(text);
      if (!raw) {
        // Blob errors give the zero-based position instead of the text, so a bad second value is
        // reported as "#1".
        fail(fmt::format("value #{} for {} is not a valid BASE64 string", i, name));
        return std::optional<Bytes>();
      }
      return std::optional<Bytes>(Bytes(raw->begin(), raw->end()));
    });
  } else {
    // Every type other than the four above is kept as text unchanged, and an empty text stays
    // empty instead of taking the default.
    values = convertAll<std::string>(param, texts, errs_,
                                     [](const std::string& text, std::size_t) { return std::optional(text); });
  }
  if (values) opts_[name] = std::move(*values);
}

}  // namespace restle
