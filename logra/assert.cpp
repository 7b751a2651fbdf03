#include "logra/assert.h"

namespace logra::internal {

void raiseAssertion(const std::string& text) {
  // Leaves this frame out: the stack starts where the inlined Assert was called.
  throw platform::stack::TracedError(text, platform::stack::Trace::capture(1));
}

}  // namespace logra::internal
