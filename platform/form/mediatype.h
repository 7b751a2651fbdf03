// Media types of Content-Type and Content-Disposition values, for every reader of request
// bodies.
//
//   auto mt = parseMediaType("Multipart/Form-Data; boundary=\"xyz\"");
//   mt->type == "multipart/form-data";  mt->params.at("boundary") == "xyz"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::form {

struct MediaType {
  std::string type;                           // lower-cased, without parameters
  std::map<std::string, std::string> params;  // names lower-cased, values unquoted
};

// `value` split into its type ("token" or "token/token") and its parameters; nothing when it is
// not well formed (a bad type, a parameter without "=", an open quote, a repeated name).
std::optional<MediaType> parseMediaType(std::string_view value);

// The same, with the reason of a refusal in `error`: "mime: no media type" for a value that is
// empty or blank, another text beginning "mime: " for one that is not well formed.
std::optional<MediaType> parseMediaType(std::string_view value, std::string& error);

}  // namespace platform::form
