// CRC-64 with the ISO polynomial (reflected form 0xD800000000000000), reflected input and
// output, initial value and final exclusive or all ones. Its check value, the CRC of the text
// "123456789", is 0xb90956c775a41001.
//
//   std::uint64_t seed = platform::crypto::crc64(masterKey);
//   crc64("6789", crc64("12345")) == crc64("123456789")
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::crypto {

// The CRC of `data` following data whose CRC is `previous` (0 for none), so that a text can be
// checked in pieces.
std::uint64_t crc64(std::string_view data, std::uint64_t previous = 0);

}  // namespace platform::crypto
