// Media types of Content-Type and Content-Disposition values.
//
//   auto mt = parseMediaType("Multipart/Form-Data; boundary=\"xyz\"");
//   mt->type == "multipart/form-data";  mt->params.at("boundary") == "xyz"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace restle::internal {

struct MediaType {
  std::string type;                           // lower-cased, without parameters
  std::map<std::string, std::string> params;  // names lower-cased, values unquoted
};

// `value` split into its type ("token" or "token/token") and its parameters; nothing when it is
// not well formed (a bad type, a parameter without "=", an open quote, a repeated name).
std::optional<MediaType> parseMediaType(std::string_view value);

}  // namespace restle::internal
