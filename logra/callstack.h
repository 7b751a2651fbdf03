// Call stacks as the records print them: one "(file:line) function" line per frame, innermost
// first, with the frames of the language run time and of this module left out.
//
//   for (const auto& frame : logra::Callstack()) std::cerr << frame << "\n";
//   catch (const platform::stack::TracedError& e) { reply(500, logra::Callstack(e), e.what()); }
#pragma once

#include "platform/stack/stack.h"

#include <string>
#include <string_view>
#include <vector>

namespace logra {

// The calling thread's stack, starting at the caller of `Callstack`.
std::vector<std::string> Callstack();

// The stack that `error` recorded where it was raised.
std::vector<std::string> Callstack(const platform::stack::TracedError& error);

namespace internal {

// The function's qualified name without the return type that demangled names of function
// templates start with: "void logra::Assert<int>(int)" gives "logra::Assert<int>(int)".
std::string_view qualifiedName(std::string_view function);
// Frames of the language run time and of this module, which no listing shows.
bool skippedFrame(const platform::stack::Frame& frame);
// The kept frames of `frames` as lines.
std::vector<std::string> frameLines(const platform::stack::Frames& frames);

}  // namespace internal
}  // namespace logra
