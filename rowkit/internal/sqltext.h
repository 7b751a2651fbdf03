// Building statement texts: arguments become literals in place of the `?` placeholders.
#pragma once

#include "rowkit/value.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rowkit::internal {

// Byte offsets of the `?` placeholders of `query`: those outside '…', "…" and `…` quotes.
std::vector<std::size_t> placeholders(std::string_view query);

// Appends `raw` to `out` escaped for the inside of a quoted literal of the connection.
using Escaper = std::function<void(std::string& out, std::string_view raw)>;

// `query` with each placeholder replaced by the literal of its argument: NULL, decimal
// numbers, quoted escaped texts, binary literals for byte strings, local date-time texts.
// Raises when the number of arguments differs from the number of placeholders, and for a
// double that is not finite.
std::string interpolate(std::string_view query, std::span<const Value> args, const Escaper& escape);

}  // namespace rowkit::internal
