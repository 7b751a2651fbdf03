/*
 * Sorts a list of transfer codings into a Framing in one pass from front to back. The helpers cut
 * what they read off the front of the caller's view, so parsing resumes where they stopped. A
 * syntax error returns at once; the other results wait for the end of the list.
 */
#include "platform/httpd/internal/framing.h"

#include "platform/httpd/internal/tokens.h"
#include "platform/httpd/request.h"

namespace platform::httpd::internal {

namespace {

void skipSpace(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// Takes the token at the front of `text`; "" when there is none.
std::string_view takeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// Takes the quoted string at the front of `text`; false when it is malformed or unterminated.
bool takeQuoted(std::string_view& text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and refused.
  auto isText = [](char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f); };
  // Starts at 1: the caller has already seen the opening quote.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    // Steps onto the escaped character, so that \" does not end the string.
    if (text[i] == '\\' && ++i == text.size()) return false;
    if (!isText(text[i])) return false;
  }
  return false;
}

}  // namespace

Framing framingOf(std::string_view list) {
  std::size_t elements = 0;
  bool lastChunked = false;
  bool parameters = false;
  for (;;) {
    skipSpace(list);
    if (!list.empty() && list.front() != ',') {
      std::string_view coding = takeToken(list);
      if (coding.empty()) return Framing::invalid;
      lastChunked = platform::httpd::equalsIgnoreCase(coding, "chunked");
      for (;;) {
        std::string_view rest = list;
        skipSpace(rest);
        if (rest.empty() || rest.front() != ';') break;
        rest.remove_prefix(1);
        skipSpace(rest);
        if (takeToken(rest).empty()) return Framing::invalid;
        skipSpace(rest);
        if (rest.empty() || rest.front() != '=') return Framing::invalid;
        rest.remove_prefix(1);
        skipSpace(rest);
        bool quoted = !rest.empty() && rest.front() == '"';
        if (quoted ? !takeQuoted(rest) : takeToken(rest).empty()) return Framing::invalid;
        list = rest;
        parameters = true;
      }
      skipSpace(list);
    }
    // Empty elements count but leave lastChunked alone: "chunked," gives two elements with
    // lastChunked true, hence notImplemented.
    ++elements;
    if (list.empty()) break;
    if (list.front() != ',') return Framing::invalid;
    list.remove_prefix(1);
  }
  if (!lastChunked) return Framing::unknownEnd;
  return elements == 1 && !parameters ? Framing::chunked : Framing::notImplemented;
}

}  // namespace platform::httpd::internal
