/*
 * Splits a header value such as that of Content-Type into a lower-cased type and its parameters,
 * in one pass from left to right. The consuming helpers shorten the string_view they are given, so
 * parseMediaType() goes on with what is left. Nothing partial comes back: the first malformed
 * piece ends the parse with nullopt and a reason in `error`.
 */
#include "platform/form/mediatype.h"

namespace platform::form {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool isTokenChar(char c) {
  // char may be signed; as unsigned, bytes from 0x80 up are refused along with controls, space and
  // DEL.
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

std::string_view trim(std::string_view s) {
  skipSpace(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  // Empty when `s` is at its end or at a separator; `s` is then unchanged.
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A token or a quoted string with backslash escapes; nothing for an open quote or no value.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    auto token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // The escaped character is taken literally, so \" adds a quote to the value instead of ending
    // it.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out += c;
  }
  return std::nullopt;
}

bool validType(std::string_view type) {
  auto main = consumeToken(type);
  if (main.empty()) return false;
  if (type.empty()) return true;
  if (type.front() != '/') return false;
  type.remove_prefix(1);
  auto sub = consumeToken(type);
  // Leftovers refuse the type: "text/plain x" and "a/b/c" fail here.
  return !sub.empty() && type.empty();
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view value) {
  std::string error;
  return parseMediaType(value, error);
}

std::optional<MediaType> parseMediaType(std::string_view value, std::string& error) {
  if (trim(value).empty()) {
    error = "mime: no media type";
    return std::nullopt;
  }
  auto refuse = [&](const char* why) {
    error = why;
    return std::nullopt;
  };
  auto semicolon = value.find(';');
  auto type = trim(value.substr(0, semicolon));
  if (!validType(type)) return refuse("mime: invalid media type");
  MediaType out{lower(type), {}};
  // `rest` keeps its ";", since each round of the loop insists on one before a parameter.
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon);
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return refuse("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    auto name = consumeToken(rest);
    if (name.empty()) {
      // The ";" stays in `rest` to open the next round.
      if (rest.front() == ';') continue;  // so is an empty parameter between two ";"
      return refuse("mime: invalid media parameter");
    }
    skipSpace(rest);
    if (rest.empty() || rest.front() != '=') return refuse("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipSpace(rest);
    auto parsed = consumeValue(rest);
    if (!parsed) return refuse("mime: invalid media parameter");
    // Names are compared lower-cased, so "a=1; A=2" is refused.
    if (!out.params.emplace(lower(name), std::move(*parsed)).second) return refuse("mime: duplicate parameter name");
  }
  return out;
}

}  // namespace platform::form
