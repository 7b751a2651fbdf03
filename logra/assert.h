// Checks that raise: a false condition or a given error ends the caller with a raise whose
// call stack starts at the caller of `Assert`.
//
//   logra::Assert(rows == 1, "expected one row, got %d", rows);
//   logra::Assert(ec);   // a std::error_code: raises its message when it holds an error
#pragma once

#include "logra/convert.h"

#include "platform/stack/stack.h"

#include <fmt/printf.h>

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace logra {
namespace internal {

// Raises a platform::stack::TracedError with `text`, its stack starting at the caller.
[[noreturn]] void raiseAssertion(const std::string& text);

template <class... Args>
std::string formatAssertion(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(format, args...);
  } catch (const fmt::format_error&) {
    return std::string(format);
  }
}

}  // namespace internal

// By the kind of `value`:
// - bool: true returns; false raises a platform::stack::TracedError with "assertion failed",
//   or with `args[0]` when it is the only further argument, or with `args[0]` used as a
//   printf-style format of the remaining `args`;
// - std::nullptr_t (no error), or a null std::exception_ptr or clear std::error_code: returns;
// - std::exception_ptr: raises the held exception unchanged; an exception object: raises a
//   copy of it (of its static type: pass an std::exception_ptr to keep the dynamic type);
//   std::error_code: raises a TracedError with its message;
// - anything else raises "logra.Assert: expect <error> or <bool>, got <T>" with T the type.
template <class V, class... Args>
[[gnu::always_inline]] inline void Assert(const V& value, const Args&... args) {
  using U = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<U, bool>) {
    if (value) return;
    if constexpr (sizeof...(Args) == 0) {
      internal::raiseAssertion("assertion failed");
    } else if constexpr (sizeof...(Args) == 1) {
      static_assert((std::is_convertible_v<const Args&, std::string_view> && ...), "the assertion text must be a text");
      internal::raiseAssertion(std::string(std::string_view(args...)));
    } else {
      internal::raiseAssertion(internal::formatAssertion(args...));
    }
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return;
  } else if constexpr (std::is_same_v<U, std::exception_ptr>) {
    if (value) std::rethrow_exception(value);
  } else if constexpr (std::is_same_v<U, std::error_code>) {
    if (value) internal::raiseAssertion(value.message());
  } else if constexpr (std::derived_from<U, std::exception>) {
    throw value;
  } else {
    internal::raiseAssertion("logra.Assert: expect <error> or <bool>, got <" + internal::typeName<U>() + ">");
  }
}

}  // namespace logra
