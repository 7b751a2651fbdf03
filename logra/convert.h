// Conversion of log-call arguments into attribute values, once, at the call: texts are cleaned
// and split into lines, numbers, times and durations written as texts, byte strings kept,
// pointers resolved, anything else given its default text form.
//
//   logra::internal::toValue(std::chrono::milliseconds(150)) == logra::Value("150ms")
//   logra::internal::parsePairs(attrs, "port", 6482, "mode", "x");
#pragma once

#include "logra/value.h"

#include <chrono>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace logra {
namespace internal {

// Cleans a text for a record and splits it into lines: trailing blanks and line ends dropped,
// CR LF and lone CR read as LF, other white space as a space, unprintable characters dropped.
Value::Lines strs(std::string_view text);
// The cleaned text as a value: one line gives a text, several a list of lines.
Value textValue(std::string_view text);

// Lowercase hexadecimal of `value`, zero-padded to `digits` digits.
std::string hexValue(std::uint64_t value, int digits);
// Lowercase hexadecimal of each byte, without separators.
std::string hexBytes(std::string_view bytes);
// The shortest text that reads back as `value` ("%g" style): exponent form when the decimal
// exponent is below -4 or at least 6, as in 1e-05 and 1e+06.
std::string doubleText(double value);
// "(1+2i)": both parts as `doubleText`, the imaginary part always signed.
std::string complexText(double real, double imag);
// RFC 3339 in the local zone, the fraction of a second trimmed of trailing zeros.
std::string timeText(std::int64_t unixSeconds, std::int64_t nanos);
// Largest unit first, zero units left out: "1h2m3.5s", "150ms", "0s". `seconds` and `nanos`
// carry the same sign.
std::string durationText(std::int64_t seconds, std::int64_t nanos);
// `durationText` of a duration counted in seconds of a floating-point type.
std::string floatDurationText(double seconds);
// The error text of the exception held by `error`.
std::string errorText(const std::exception_ptr& error);
// A readable C++ name of a type from its typeid name.
std::string readableTypeName(const char* mangled);

// The readable name of `T`, as the messages about unexpected types show it.
template <class T>
std::string typeName() {
  return readableTypeName(typeid(T).name());
}

template <class T>
inline constexpr bool dependentFalse = false;

// Kinds of arguments that the conversion tells apart.
template <class T>
struct isSysTime : std::false_type {};
template <class D>
struct isSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
struct isDuration : std::false_type {};
template <class R, class P>
struct isDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct isComplex : std::false_type {};
template <class F>
struct isComplex<std::complex<F>> : std::true_type {};

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
struct isPair : std::false_type {};
template <class A, class B>
struct isPair<std::pair<A, B>> : std::true_type {};

template <class T>
struct isSmartPointer : std::false_type {};
template <class T>
struct isSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct isSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
concept CharPointer = std::is_same_v<T, char*> || std::is_same_v<T, const char*>;

// Plain texts: what a record accepts as an attribute name.
template <class T>
concept TextLike = CharPointer<T> || (std::is_convertible_v<const T&, std::string_view> &&
                                      !std::is_same_v<T, std::nullptr_t>);

template <class T>
concept ByteVector = std::is_same_v<T, std::vector<std::uint8_t>> || std::is_same_v<T, std::vector<std::byte>>;

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
concept MapLike = std::ranges::input_range<const T&> && isPair<std::ranges::range_value_t<const T&>>::value &&
                  requires { typename T::key_type; };

template <class T>
concept ErrorKind = std::derived_from<T, std::exception> || std::is_same_v<T, std::exception_ptr> ||
                    std::is_same_v<T, std::error_code>;

// `durationText` of any duration type.
template <class R, class P>
std::string durationOf(std::chrono::duration<R, P> d) {
  using namespace std::chrono;
  if constexpr (std::is_floating_point_v<R>) {
    return floatDurationText(duration<double>(d).count());
  } else {
    auto whole = duration_cast<seconds>(d);
    auto nanos = duration_cast<nanoseconds>(d - whole);
    return durationText(static_cast<std::int64_t>(whole.count()), static_cast<std::int64_t>(nanos.count()));
  }
}

// `timeText` of any system-clock time point.
template <class D>
std::string timeOf(std::chrono::time_point<std::chrono::system_clock, D> tp) {
  using namespace std::chrono;
  auto whole = floor<seconds>(tp);
  auto nanos = duration_cast<nanoseconds>(tp - whole);
  return timeText(static_cast<std::int64_t>(whole.time_since_epoch().count()), static_cast<std::int64_t>(nanos.count()));
}

// The default text form of a value: its generic printing, not cleaned.
template <class T>
std::string defaultText(const T& value);

// `defaultText` of an argument of exactly the type `U`.
template <class U>
std::string defaultTextOf(const U& value) {
  if constexpr (std::is_same_v<U, std::exception_ptr>) {
    return value ? errorText(value) : "<nil>";
  } else if constexpr (std::derived_from<U, std::exception>) {
    return value.what();
  } else if constexpr (std::is_same_v<U, std::error_code>) {
    return value.message();
  } else if constexpr (std::is_same_v<U, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_same_v<U, Hex8> || std::is_same_v<U, Hex16> || std::is_same_v<U, Hex32> ||
                       std::is_same_v<U, Hex64>) {
    return hexValue(value.value, static_cast<int>(sizeof(value.value) * 2));
  } else if constexpr (CharPointer<U>) {
    return value ? std::string(value) : "<nil>";
  } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
    return value.string();
  } else if constexpr (TextLike<U>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_enum_v<U>) {
    return std::to_string(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_integral_v<U>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    return doubleText(static_cast<double>(value));
  } else if constexpr (isComplex<U>::value) {
    return complexText(static_cast<double>(value.real()), static_cast<double>(value.imag()));
  } else if constexpr (isSysTime<U>::value) {
    return timeOf(value);
  } else if constexpr (isDuration<U>::value) {
    return durationOf(value);
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return hexBytes(value.data);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_function_v<U>) {
    return "0x" + hexValue(reinterpret_cast<std::uintptr_t>(&value), 0);
  } else if constexpr (std::is_pointer_v<U>) {
    if (!value) return "<nil>";
    return "0x" + hexValue(reinterpret_cast<std::uintptr_t>(value), 0);
  } else if constexpr (isSmartPointer<U>::value) {
    if (!value) return "<nil>";
    return "0x" + hexValue(reinterpret_cast<std::uintptr_t>(value.get()), 0);
  } else if constexpr (isOptional<U>::value) {
    return value ? defaultText(*value) : "<nil>";
  } else if constexpr (isPair<U>::value) {
    return "{" + defaultText(value.first) + " " + defaultText(value.second) + "}";
  } else if constexpr (Streamable<U>) {
    std::ostringstream out;
    out << value;
    return out.str();
  } else if constexpr (MapLike<U>) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ' ';
      first = false;
      out += defaultText(k) + ":" + defaultText(v);
    }
    return out + "]";
  } else if constexpr (std::ranges::input_range<const U&>) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ' ';
      first = false;
      out += defaultText(element);
    }
    return out + "]";
  } else {
    return "{" + typeName<U>() + "}";
  }
}

template <class T>
std::string defaultText(const T& value) {
  return defaultTextOf<std::remove_cvref_t<T>>(value);
}

// Converts one argument of a log call into its attribute value.
template <class T>
Value toValue(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (ErrorKind<U>) {
    return textValue(defaultTextOf<U>(value));
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return value;
  } else if constexpr (ByteVector<U>) {
    return Bytes(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  } else if constexpr (CharPointer<U>) {
    return textValue(defaultTextOf<U>(value));
  } else if constexpr (std::is_function_v<U>) {
    return hexValue(reinterpret_cast<std::uintptr_t>(&value), 16);
  } else if constexpr (std::is_pointer_v<U> && !CharPointer<U> &&
                       (std::is_void_v<std::remove_pointer_t<U>> || std::is_function_v<std::remove_pointer_t<U>>)) {
    return hexValue(reinterpret_cast<std::uintptr_t>(value), 16);
  } else if constexpr (std::is_pointer_v<U> || isSmartPointer<U>::value) {
    if (!value) return Value::Pointer{};
    return Value::Pointer{std::make_shared<const Value>(toValue(*value))};
  } else {
    return textValue(defaultTextOf<U>(value));
  }
}

// Parses alternating names and values into `attrs`: a later name overrides an earlier one, a
// lone last argument is ignored, and a name that is not a text is stored as "!BADKEY" and ends
// the parsing.
inline void parsePairs(Attrs&) {}

template <class Last>
void parsePairs(Attrs&, const Last&) {}

template <class Name, class V, class... Rest>
void parsePairs(Attrs& attrs, const Name& name, const V& value, const Rest&... rest) {
  using N = std::remove_cvref_t<Name>;
  if constexpr (TextLike<N>) {
    if constexpr (CharPointer<N>) {
      if (name == nullptr) {
        attrs.insert_or_assign("!BADKEY", toValue(name));
        return;
      }
    }
    attrs.insert_or_assign(std::string(std::string_view(name)), toValue(value));
    parsePairs(attrs, rest...);
  } else {
    attrs.insert_or_assign("!BADKEY", toValue(name));
  }
}

}  // namespace internal
}  // namespace logra
