// Stopping a raise at the edge of a background pass or a start-up step: the raised value
// becomes an error (an std::exception_ptr), goes to an optional handler, and is logged with its
// call stack; the caller then goes on normally.
//
//   logra::Catch([&] { purgeSessions(); }, nullptr, "task", "session purge");
//   std::exception_ptr failed;  logra::Catch([&] { loadConfig(path); }, failed);  if (failed) ...
//
// In a catch block the raise already stopped; hand it over as it is:
//
//   catch (...) { logra::Catch(std::current_exception(), nullptr, "order", oid); }
//
// The handler is one of:
// - nullptr: no handler, the error is logged;
// - an std::exception_ptr lvalue (or a pointer to one): receives the error when there is one
//   and keeps its earlier content otherwise; the error is logged;
// - a function std::exception_ptr -> std::exception_ptr: always called, with a null pointer
//   when nothing was raised; its result replaces the error, and a null result logs nothing.
// Any other handler does not compile. A raise out of the handler function leaves `Catch`.
//
// The record's message is the error text (placeholders are not filled), its attributes the
// name/value pairs of `args`, and "callstack" the frames of the raise when the error is a
// platform::stack::TracedError, else the frames of the caller of `Catch`. A raised text becomes
// an error with that text; a raised value of another type an error naming that type.
#pragma once

#include "logra/convert.h"

#include <concepts>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace logra {

// The error text of a raised value: an exception's what(), a raised text itself, otherwise
// "unknown exception of type T"; "<nil>" for nothing raised.
inline std::string ErrorText(const std::exception_ptr& raised) { return internal::errorText(raised); }

namespace internal {

// `raised` as an error: null stays null, an std::exception stays itself, a text becomes a
// traced error with that text.
std::exception_ptr asError(std::exception_ptr raised);
// Logs `error` with `attrs` and its call stack; never raises.
void reportCaught(const std::exception_ptr& error, Attrs attrs) noexcept;

}  // namespace internal

// Converts `raised` (null when nothing was raised), passes it to `handler` and logs what
// remains with the attributes of `args`.
template <class H, class... Args>
void Catch(std::exception_ptr raised, H&& handler, const Args&... args) {
  std::exception_ptr error = internal::asError(std::move(raised));
  using D = std::remove_cvref_t<H>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
  } else if constexpr (std::is_same_v<H, std::exception_ptr&>) {
    if (error) handler = error;
  } else if constexpr (std::is_same_v<D, std::exception_ptr*>) {
    if (error && handler != nullptr) *handler = error;
  } else if constexpr (std::is_invocable_r_v<std::exception_ptr, H&, std::exception_ptr>) {
    error = std::invoke(handler, std::move(error));
  } else {
    static_assert(internal::dependentFalse<H>,
                  "logra.Catch: invalid handler (expect nullptr, std::exception_ptr& or a function "
                  "std::exception_ptr -> std::exception_ptr)");
  }
  if (!error) return;
  Attrs attrs;
  internal::parsePairs(attrs, args...);
  internal::reportCaught(error, std::move(attrs));
}

// `Catch` of a raise without a handler or attributes.
inline void Catch(std::exception_ptr raised) { Catch(std::move(raised), nullptr); }

// Runs `body`; whatever it raises is stopped and treated as above.
template <class Body, class H, class... Args>
  requires std::invocable<Body&>
void Catch(Body&& body, H&& handler, const Args&... args) {
  std::exception_ptr raised;
  try {
    std::invoke(body);
  } catch (...) {
    raised = std::current_exception();
  }
  Catch(std::move(raised), std::forward<H>(handler), args...);
}

// Runs `body` and logs what it raises, without a handler or attributes.
template <class Body>
  requires std::invocable<Body&>
void Catch(Body&& body) {
  Catch(std::forward<Body>(body), nullptr);
}

}  // namespace logra
