/*
 * Makes the traced exception and sorts the inputs of Assert: no error returns, a traced error goes
 * on, and the rest ends in internal::raise.
 */
#include "restle/exception.h"

#include <array>
#include <stdexcept>

namespace restle {
namespace {

// The module's raising machinery is left out of every recorded stack.
constexpr std::array<std::string_view, 5> kOwnFrames = {
    "restle::exception::", "restle::internal::raise", "restle::Assert", "void restle::Assert",
    "[[noreturn]] void restle::Assert",
};

}  // namespace

// The base reads the text of err before the member takes err over by move.
exception::exception(std::exception_ptr err, std::string msg)
    : ReportedError(platform::stack::textOf(err)), err_(std::move(err)) {
  setMessage(std::move(msg));
}

exception::exception(const std::string& text)
    : ReportedError(text), err_(std::make_exception_ptr(std::runtime_error(text))) {}

void exception::Trace() { recordLines(kOwnFrames); }

namespace internal {

void raise(const std::string& text) {
  exception e(text);
  // Trace runs before the throw, while the frames of the raise are still there.
  e.Trace();
  throw e;
}

void raise(std::exception_ptr err) {
  exception e(std::move(err));
  e.Trace();
  throw e;
}

}  // namespace internal

void Assert(bool ok) {
  if (!ok) internal::raise("assertion failed");
}

void Assert(std::exception_ptr err) {
  if (!err) return;
  try {
    std::rethrow_exception(err);
  } catch (exception& e) {
    // Caught by reference: the trace lands in the error in flight, and the bare throw keeps its
    // type.
    e.Trace();
    throw;
  } catch (const TracedError&) {
    throw;
  } catch (...) {
    internal::raise(std::current_exception());
  }
}

void Assert(const std::optional<std::string>& err) {
  if (err) internal::raise(*err);
}

}  // namespace restle
