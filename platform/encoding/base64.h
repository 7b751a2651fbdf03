// Standard Base64 (RFC 4648, with padding).
//
//   std::string text = platform::encoding::base64Encode(bytes);
//   std::optional<std::string> bytes = platform::encoding::base64Decode(text);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::encoding {

// `bytes` in the standard alphabet with "=" padding.
std::string base64Encode(std::string_view bytes);

// The bytes of `text`, or nothing when it is not standard Base64 with padding (wrong length,
// a character outside the alphabet, padding anywhere but at the end).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace platform::encoding
