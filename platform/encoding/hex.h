// Hexadecimal text of byte strings.
//
//   platform::encoding::hexEncode("\x01\xab") == "01ab"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::encoding {

// Lowercase hexadecimal digits, two per byte.
std::string hexEncode(std::string_view bytes);

// The bytes of an even-length text of hexadecimal digits in either case; nothing otherwise.
std::optional<std::string> hexDecode(std::string_view text);

}  // namespace platform::encoding
