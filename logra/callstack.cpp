/*
 * Turns captured stacks into printable lines. Both Callstack overloads resolve a trace and pass it
 * to frameLines, which asks skippedFrame about each frame and formats those that stay, in their
 * given order. That decision rests on qualifiedName, a one-pass scan of the demangled text.
 */
#include "logra/callstack.h"

#include <cctype>

namespace logra {
namespace internal {
namespace {

// The cast matters: std::isalnum is undefined for negative char values.
bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The identifier that ends just before `end`.
std::string_view identifierBefore(std::string_view text, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && isIdentifierChar(text[start - 1])) --start;
  return text.substr(start, end - start);
}

}  // namespace

// Moves nameStart behind each blank outside brackets and stops at the parameter list. In "void
// logra::Assert<int>(int const&)" the blank at index 4 sets nameStart to 5, and the '(' after '>'
// ends the scan. The result points into `function` and is valid only as long as that text.
std::string_view qualifiedName(std::string_view function) {
  int depth = 0;
  std::size_t nameStart = 0;
  bool operatorName = false;  // inside "operator<symbols>", whose brackets and blanks are no structure
  for (std::size_t i = 0; i < function.size(); ++i) {
    char c = function[i];
    if (depth == 0 && !operatorName && function.compare(i, 8, "operator") == 0 &&
        (i == 0 || !isIdentifierChar(function[i - 1])) &&
        (i + 8 >= function.size() || !isIdentifierChar(function[i + 8]))) {
      operatorName = true;
      i += 8;
      if (function.compare(i, 2, "()") == 0) {
        i += 1;
        continue;
      }
      while (i < function.size() && std::string_view("<>-=!+*/%^&|~,[]").find(function[i]) != std::string_view::npos) ++i;
      // Steps back because the loop adds one: for "operator->(" the next character read is the
      // '('.
      --i;
      continue;
    }
    switch (c) {
      case '<': case '[': case '{':
        ++depth;
        break;
      case '>': case ']': case '}':
        if (depth > 0) --depth;
        break;
      case '(':
        if (depth == 0 && operatorName) return function.substr(nameStart);
        if (depth == 0 && i > 0) {
          char before = function[i - 1];
          std::string_view word = identifierBefore(function, i);
          // decltype and noexcept take a parenthesis too, but it opens an expression, not the
          // parameter list.
          bool call = (isIdentifierChar(before) || before == '>' || before == ']') && word != "decltype" &&
                      word != "noexcept";
          if (call) return function.substr(nameStart);
        }
        ++depth;
        break;
      case ')':
        if (depth > 0) --depth;
        break;
      case ' ':
        if (depth == 0 && !operatorName) nameStart = i + 1;
        break;
      default:
        break;
    }
  }
  return function.substr(nameStart);
}

bool skippedFrame(const platform::stack::Frame& frame) {
  platform::stack::Frame named = frame;
  // Judged without the return type: a name such as "void logra::Catch" would otherwise not start
  // with "logra::" and would be listed.
  named.function = std::string(qualifiedName(frame.function));
  return platform::stack::isRuntimeFrame(named) || std::string_view(named.function).starts_with("logra::");
}

std::vector<std::string> frameLines(const platform::stack::Frames& frames) {
  std::vector<std::string> lines;
  for (const auto& frame : frames) {
    if (!skippedFrame(frame)) lines.push_back(platform::stack::formatFull(frame));
  }
  return lines;
}

}  // namespace internal

std::vector<std::string> Callstack() {
  return internal::frameLines(platform::stack::Trace::capture(1).resolve());
}

std::vector<std::string> Callstack(const platform::stack::TracedError& error) {
  return internal::frameLines(error.trace().resolve());
}

}  // namespace logra
