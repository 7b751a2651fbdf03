// The one reading of decimal numbers that the device APIs take from requests (KestIDs among
// them), so that "+10" is 10 wherever a request carries it.
//
//   std::int64_t id = trov::decimalOr0(args.String("kestid"));   // "+10" → 10, "0x10" → 0
#pragma once

#include <cstdint>
#include <string_view>

namespace trov {

// `text` read whole as a decimal integer with at most one sign ("+" or "-"); 0 for any other
// text, an empty one or one past the 64-bit range included.
std::int64_t decimalOr0(std::string_view text);

}  // namespace trov
