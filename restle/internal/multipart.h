// The value fields of a multipart/form-data body.
//
//   Fields f;
//   parseMultipart("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n", "b", f);
#pragma once

#include "restle/internal/fields.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace restle::internal {

// The most that the value parts of one form may hold together.
inline constexpr std::size_t kMaxFormMemory = 10 << 20;

// Adds the value parts of `body`, delimited by `boundary`, to `out`; file parts (those with a
// file name) and parts without a form-data name are skipped. Gives the error text of a
// malformed or truncated body or of values larger than `maxMemory` bytes together, after which
// `out` must not be used.
std::optional<std::string> parseMultipart(std::string_view body, std::string_view boundary, Fields& out,
                                          std::size_t maxMemory = kMaxFormMemory);

}  // namespace restle::internal
