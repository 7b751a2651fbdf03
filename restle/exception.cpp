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

std::string textOf(const std::exception_ptr& err) {
  if (!err) return "<nil>";
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

exception::exception(std::exception_ptr err, std::string msg)
    : TracedError(textOf(err)), err_(std::move(err)), msg_(std::move(msg)) {}

exception::exception(const std::string& text)
    : TracedError(text), err_(std::make_exception_ptr(std::runtime_error(text))) {}

const char* exception::what() const noexcept { return msg_.empty() ? TracedError::what() : msg_.c_str(); }

std::string exception::Error() const {
  std::string out = what();
  for (const auto& frame : trace_) {
    out += "\n\t";
    out += frame;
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

void Assert(bool ok) {
  if (!ok) internal::raise("assertion failed");
}

void Assert(std::exception_ptr err) {
  if (!err) return;
  try {
    std::rethrow_exception(err);
  } catch (exception& e) {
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
