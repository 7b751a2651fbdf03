// The text form of a JSON value read from a request body, as parameters receive it.
//
//   textForm(parse("1000000")) == "1e+06";  textForm(parse("[1,\"a\"]")) == "[1 a]"
#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace platform::json {

// Strings as they are; numbers in the shortest %g-style form (exponent below -4 or from 6
// up, at least two exponent digits); true/false; null as "<nil>"; arrays as "[a b]"; objects
// as "map[k:v ...]" in key order; strings inside arrays and objects without quotes.
std::string textForm(const boost::json::value& value);

}  // namespace platform::json
