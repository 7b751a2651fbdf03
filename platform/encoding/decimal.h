// Signed decimal integers as texts carry them: an optional sign, then decimal digits only.
//
//   platform::encoding::signedDecimal("+13811110002") == 13811110002
//   platform::encoding::signedDecimal("0x10") == std::nullopt
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::encoding {

// `text` read whole as a decimal integer: an optional "+" or "-", then at least one decimal
// digit (leading zeros stay decimal) and nothing else, within the signed 64-bit range. Nothing
// for any other text, an empty one included.
std::optional<std::int64_t> signedDecimal(std::string_view text);

}  // namespace platform::encoding
