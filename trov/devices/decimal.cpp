#include "trov/devices/decimal.h"

#include <charconv>

namespace trov {

std::int64_t decimalOr0(std::string_view text) {
  // from_chars takes "-" but not "+"; after a "+" it must not find a second sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace trov
