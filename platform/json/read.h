// Reading JSON texts with every number exact: a number's text is converted by a correctly
// rounded reader, so that a double reads back as the value it was written from, and integers
// that fit 64 bits stay integers.
//
//   std::error_code ec;
//   boost::json::value v = platform::json::read(R"({"lat": 31.230416666666666})", ec);
#pragma once

#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <string_view>
#include <system_error>

namespace platform::json {

// Parses one JSON text (members in the order written) into storage `sp` under `options`. On malformed input
// `ec` is set (with the parser's message) and the result is null. Numbers: integers within 64
// bits (signed, or unsigned above) stay integers, "-0" is the double -0, everything else is the
// correctly rounded double of its text; a magnitude beyond the largest double is infinity,
// which the caller refuses where it must.
boost::json::value read(std::string_view text, std::error_code& ec, boost::json::storage_ptr sp = {},
                        const boost::json::parse_options& options = {});

// The double of the JSON number text `text` as `read` takes it: correctly rounded; past the
// range of doubles an infinity of its sign for a large magnitude, a zero of its sign for a tiny
// one.
double numberValue(std::string_view text);

}  // namespace platform::json
