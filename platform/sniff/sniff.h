// The image type of a byte string by the image type patterns of the WHATWG MIME Sniffing
// standard, read over the first 512 bytes.
//
//   auto type = platform::sniff::imageType(bytes);
//   w.header().set("Content-Type", std::string(type.value_or("application/octet-stream")));
#pragma once

#include <optional>
#include <string_view>

namespace platform::sniff {

// "image/x-icon", "image/bmp", "image/gif", "image/webp", "image/png" or "image/jpeg" when the
// first bytes of `bytes` match that type's pattern; nothing otherwise.
std::optional<std::string_view> imageType(std::string_view bytes);

}  // namespace platform::sniff
