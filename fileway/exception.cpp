/*
 * Turns a raised error of any type into an `exception` carrying caller lines: `Assert` and
 * `allege` rethrow the pointer to learn its type, wrap what is foreign and call `Trace` before
 * passing the result on.
 */
#include "fileway/exception.h"

#include <array>
#include <cerrno>
#include <stdexcept>

namespace fileway {
namespace {

// The raising machinery is no caller line of interest.
constexpr std::array<std::string_view, 4> kOwnFrames = {
    "fileway::exception::", "fileway::internal::raise", "void fileway::Assert", "fileway::allege"};

// Rethrowing gives access to the object behind the pointer; an error without a trace of its own
// gets the stack captured here.
platform::stack::Trace traceOf(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const platform::stack::TracedError& e) {
    return e.trace();
  } catch (...) {
    return platform::stack::Trace::capture(1);
  }
}

}  // namespace

exception::exception(std::exception_ptr err)
    : ReportedError(platform::stack::textOf(err), traceOf(err)), err_(err) {}

exception::exception(const std::string& text)
    : ReportedError(text), err_(std::make_exception_ptr(std::runtime_error(text))) {}

void exception::Trace() { recordLines(kOwnFrames); }

namespace internal {

void raise(const std::string& text) {
  exception e(text);
  e.Trace();
  throw e;
}

void raise(std::exception_ptr err) {
  exception e(std::move(err));
  e.Trace();
  throw e;
}

}  // namespace internal

void Assert(std::exception_ptr err) {
  if (!err) return;
  try {
    std::rethrow_exception(err);
  } catch (exception& e) {
    // Caught by reference, so the lines are recorded in the very object that `throw;` passes on.
    e.Trace();
    throw;
  } catch (...) {
    internal::raise(std::current_exception());
  }
}

std::shared_ptr<exception> allege(std::exception_ptr raised) {
  if (!raised) return nullptr;
  std::shared_ptr<exception> out;
  try {
    std::rethrow_exception(raised);
  } catch (const exception& e) {
    // A copy, since the caught object may die with its last exception_ptr.
    out = std::make_shared<exception>(e);
  } catch (...) {
    out = std::make_shared<exception>(raised);
  }
  out->Trace();
  return out;
}

// Call it before anything else can overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace fileway
