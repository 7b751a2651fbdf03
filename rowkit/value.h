// The values that statements take as arguments and that records hold: SQL NULL, integers,
// doubles, texts, byte strings and points in time.
//
//   rowkit::Value when = std::chrono::system_clock::now();   // sent as local date-time text
//   rowkit::Value blob = rowkit::Bytes{imageData};            // sent as a binary literal
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace rowkit {

// Points in time as the database stores them: microseconds, any year from 1 to 9999.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// Year 1, January 1, 00:00:00 UTC: what `Record::Time` gives for a missing or unreadable value.
inline constexpr TimePoint ZeroTime = std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1};

// A byte string, written as a binary literal so that the server never reads it as text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// One argument or record value. A default-constructed value is SQL NULL.
class Value {
 public:
  using Variant = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, Bytes, TimePoint>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  // Integers of every width; `bool` becomes 1 or 0. Characters are not integers here.
  template <std::integral T>
    requires(!std::is_same_v<T, char> && !std::is_same_v<T, char8_t>)
  Value(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      v_ = std::int64_t{v ? 1 : 0};
    } else if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  template <class Duration>
  Value(std::chrono::time_point<std::chrono::system_clock, Duration> t)
      : v_(std::chrono::floor<std::chrono::microseconds>(t)) {}
  // An empty optional is NULL.
  template <class T>
    requires std::constructible_from<Value, const T&>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  // The text when the value is a text, else null.
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const Variant& get() const { return v_; }
  // A readable name of the held kind ("NULL", "integer", "text", ...), for error texts.
  std::string_view kindName() const;

  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

}  // namespace rowkit
