#include "logra/catch.h"

#include "logra/callstack.h"
#include "logra/item.h"
#include "logra/log.h"

#include "platform/stack/stack.h"

namespace logra::internal {

std::exception_ptr asError(std::exception_ptr raised) {
  if (!raised) return nullptr;
  try {
    std::rethrow_exception(raised);
  } catch (const std::exception&) {
    return raised;
  } catch (...) {
    // Not an error of its own: an error with its text, its stack where it was caught.
    return std::make_exception_ptr(platform::stack::TracedError(errorText(raised)));
  }
}

void reportCaught(const std::exception_ptr& error, Attrs attrs) noexcept {
  try {
    std::vector<std::string> stack;
    try {
      std::rethrow_exception(error);
    } catch (const platform::stack::TracedError& traced) {
      stack = Callstack(traced);
    } catch (...) {
      stack = Callstack();
    }
    LogItem item;
    item.When = std::chrono::system_clock::now();
    item.Mesg = errorText(error);
    item.Attr = std::move(attrs);
    if (!stack.empty()) item.Attr.insert_or_assign("callstack", Value(std::move(stack)));
    output(item);
  } catch (...) {
    // Logging never fails the caller.
  }
}

}  // namespace logra::internal
