#include "fileway/exception.h"

#include <array>
#include <cerrno>
#include <stdexcept>

namespace fileway {
namespace {

// The raising machinery is no caller line of interest.
constexpr std::array<std::string_view, 4> kOwnFrames = {
    "fileway::exception::", "fileway::internal::raise", "void fileway::Assert", "fileway::allege"};

std::string textOf(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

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

exception::exception(std::exception_ptr err) : platform::stack::TracedError(textOf(err), traceOf(err)), err_(err) {}

exception::exception(const std::string& text)
    : platform::stack::TracedError(text), err_(std::make_exception_ptr(std::runtime_error(text))) {}

const char* exception::what() const noexcept {
  return msg_.empty() ? platform::stack::TracedError::what() : msg_.c_str();
}

std::string exception::Error() const {
  std::string out = what();
  for (const auto& line : trace_) {
    out += "\n\t";
    out += line;
  }
  return out;
}

void exception::Trace() {
  if (traced_) return;
  traced_ = true;
  for (const auto& frame : platform::stack::withoutPrefixes(trace().resolve(), kOwnFrames)) {
    trace_.push_back(platform::stack::formatShort(frame));
  }
}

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
    out = std::make_shared<exception>(e);
  } catch (...) {
    out = std::make_shared<exception>(raised);
  }
  out->Trace();
  return out;
}

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace fileway
