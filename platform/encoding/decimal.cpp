/*
 * Reads a signed decimal by taking off the sign, parsing the magnitude and checking its range.
 */
#include "platform/encoding/decimal.h"

#include <charconv>
#include <system_error>

namespace platform::encoding {

std::optional<std::int64_t> signedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The magnitude is read unsigned: a signed read would take a second sign.
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // 2^63 is the magnitude of INT64_MIN; positive values stop one lower.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  if (magnitude > (negative ? kMax : kMax - 1)) return std::nullopt;
  // Negating while unsigned avoids signed overflow: for 2^63 the result is 2^63 again, which
  // converts to INT64_MIN.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace platform::encoding
