/*
 * Turns the platform's optional decimal reading into a plain integer, 0 when empty.
 */
#include "trov/devices/decimal.h"

#include "platform/encoding/decimal.h"

namespace trov {

std::int64_t decimalOr0(std::string_view text) { return platform::encoding::signedDecimal(text).value_or(0); }

}  // namespace trov
