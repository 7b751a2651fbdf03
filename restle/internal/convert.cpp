/*
 * Turns parameter texts into integers, floating-point numbers and booleans, giving nothing for a
 * text that does not match as a whole. The number readers strip what std::from_chars does not
 * take, such as a leading "+", and then insist that it consumed every remaining character. No
 * state is shared between calls.
 */
#include "restle/internal/convert.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <limits>
#include <system_error>

namespace restle::internal {

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone "0" stays decimal. "-0x10" becomes 16 in base 16 and then -16; "08" leaves "8", which
  // is no octal digit, and "0x" leaves nothing, so both are refused.
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  // from_chars would take a second sign for a signed type; the magnitude is read unsigned.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus,
    // and gets its own branch because it does not fit the signed type before negation.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseFloat(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && text[0] == '+')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  // Checked before the range error, so strtod below sees only a fully matched number: "1e-400"
  // becomes 0, "1e400" infinity.
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars gives no value for a tiny number; it reads as zero or a subnormal, as strtod
    // gives it, while a huge one stays refused.
    std::string copy(digits);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // Also refuses "inf" and "nan", which from_chars accepts.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<bool> parseBool(std::string_view text) {
  // Matching is exact, so "tRUE" is in neither list and gives nothing.
  constexpr std::array<std::string_view, 7> kTrue = {"", "1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto word : kTrue) {
    if (text == word) return true;
  }
  for (auto word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

}  // namespace restle::internal
