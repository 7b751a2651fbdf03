// Reading UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing beyond
// U+10FFFF. Texts from outside may hold anything; these tell the valid sequences apart.
//
//   auto [cp, size] = platform::encoding::decodeRune(text, i);   // U+FFFD, 1 for a bad byte
//   if (!platform::encoding::validUtf8(piece)) ...refuse...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::encoding {

// The length (1 to 4) of the valid UTF-8 sequence that starts at `s[i]`, or 0 when none does
// there (`i` must be inside `s`).
std::size_t utf8Length(std::string_view s, std::size_t i = 0);

// One character of a text: its code point and the bytes it takes.
struct Rune {
  char32_t cp;
  std::size_t size;
};

// The character at `s[i]` (`i` inside `s`); a byte that starts no valid sequence reads as
// U+FFFD of size 1, so that a walk over any bytes moves on by one.
Rune decodeRune(std::string_view s, std::size_t i);

// Whether all of `s` is valid UTF-8.
bool validUtf8(std::string_view s);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF, no surrogate) to `out`.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace platform::encoding
