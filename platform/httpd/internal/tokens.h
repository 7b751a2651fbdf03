// Internal to the server: the characters of HTTP's tokens and decimals.
#pragma once

#include <algorithm>
#include <string_view>

namespace platform::httpd::internal {

// True for a character of a token (a field name, a transfer coding).
inline bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// True when `text` is one or more decimal digits.
inline bool isDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace platform::httpd::internal
