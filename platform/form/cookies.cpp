/*
 * Splits each Cookie field at its semicolons and stores the well-formed pairs in the caller's map.
 * Each piece is trimmed, cut at its first equals sign, relieved of one pair of quotes and checked
 * byte by byte before anything is stored, so a bad piece leaves its neighbours alone. The split
 * comes before quotes are looked at, so a quoted value cannot hold a semicolon.
 */
#include "platform/form/cookies.h"

namespace platform::form {
namespace {

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool isCookieValueChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One "name=value" piece of a Cookie field: the value may be in double quotes.
void readCookie(std::string_view piece, Fields& out) {
  auto eq = piece.find('=');
  // Without an equals sign, eq is npos and the whole piece becomes the name, with an empty value.
  auto name = piece.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
  if (name.empty()) return;
  for (char c : name) {
    if (!isTokenChar(c)) return;
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  for (char c : value) {
    if (!isCookieValueChar(c)) return;
  }
  out[std::string(name)] = {std::string(value)};
}

}  // namespace

void readCookies(const platform::httpd::Headers& headers, Fields& out) {
  for (const auto& [name, field] : headers.fields()) {
    if (!platform::httpd::equalsIgnoreCase(name, "Cookie")) continue;
    std::string_view rest = field;
    while (!rest.empty()) {
      auto semicolon = rest.find(';');
      readCookie(trimSpace(rest.substr(0, semicolon)), out);
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    }
  }
}

}  // namespace platform::form
