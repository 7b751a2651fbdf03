// Named texts collected from one source of a request (cookies, body or query).
//
//   Fields query;  parseUrlEncoded("a=1&a=2", query);
//   query["a"] == std::vector<std::string>{"1", "2"}
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform::form {

// Each name with its values in the order the source gave them.
using Fields = std::map<std::string, std::vector<std::string>, std::less<>>;

}  // namespace platform::form
