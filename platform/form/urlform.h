// URL-encoded fields: the query of a request target and form bodies.
//
//   Fields f;  parseUrlEncoded("a=1&a=x+y&help", f);   // a: {"1", "x y"}, help: {""}
#pragma once

#include "platform/form/fields.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform::form {

// Adds every "name=value" piece of `text` (separated by "&", "+" standing for a space) to
// `out`; a piece without "=" has the empty value. Gives the error text for a bad %-escape,
// after which `out` must not be used.
std::optional<std::string> parseUrlEncoded(std::string_view text, Fields& out);

}  // namespace platform::form
