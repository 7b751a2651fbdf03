/*
 * Checks, decodes and writes UTF-8. utf8Length holds all the validity rules; decodeRune and
 * validUtf8 both rely on it and so agree on what is valid. appendUtf8 goes the other way and does
 * not check its code point.
 */
#include "platform/encoding/utf8.h"

namespace platform::encoding {

std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so
  // none of them can lead.
  std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // The remaining length is checked before the loop reads any further byte.
  if (n == 0 || lead > 0xF4 || s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if (n == 3 && ((lead == 0xE0 && byte(i + 1) < 0xA0) || (lead == 0xED && byte(i + 1) > 0x9F))) return 0;
  // After 0xF0 a byte below 0x90 would mean a value under U+10000, which fits in three bytes;
  // after 0xF4 one above 0x8F would pass U+10FFFF.
  if (n == 4 && ((lead == 0xF0 && byte(i + 1) < 0x90) || (lead == 0xF4 && byte(i + 1) > 0x8F))) return 0;
  return n;
}

Rune decodeRune(std::string_view s, std::size_t i) {
  std::size_t n = utf8Length(s, i);
  if (n == 0) return {U'\uFFFD', 1};
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Indexed by sequence length: the mask keeps the lead byte's value bits. E3 80 80 gives 3, then
  // 0xC0, then 0x3000.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = byte(0) & kLeadBits[n];
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (byte(k) & 0x3F);
  return {cp, n};
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace platform::encoding
