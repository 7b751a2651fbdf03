// Reading parameter texts as numbers and booleans.
//
//   parseInteger("0x1f") == 31;  parseInteger("08") == std::nullopt;  parseBool("") == true
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace restle::internal {

// An optional sign, then "0x"/"0X" and hexadecimal digits, or a leading "0" and octal digits,
// or decimal digits; nothing else, and the value must fit 64 signed bits.
std::optional<std::int64_t> parseInteger(std::string_view text);

// A finite decimal floating-point number with an optional sign.
std::optional<double> parseFloat(std::string_view text);

// "1 t T TRUE true True" and the empty text are true, "0 f F FALSE false False" false.
std::optional<bool> parseBool(std::string_view text);

}  // namespace restle::internal
