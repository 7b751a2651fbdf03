// The JSON answers of the outside services of the logins (SMS gateway, one-click verification,
// WeChat) read into their records: member names match exactly or, failing that, without regard
// to letter case; an absent member reads as zero, a member of another type fails the decoding.
//
//   boost::json::object reply = trov::peerObject(body);             // raises unless an object
//   std::int64_t error = trov::peerInt(reply, "Error");              // "error" fills it too
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace trov {

// `body` parsed as a JSON object (invalid UTF-8 allowed); raises platform::stack::TracedError
// "decoding <what>: <reason>" when it is not one.
boost::json::object peerObject(std::string_view body, std::string_view what);

// The member `name` of `record` as an integer (0 when absent or null); raises when it is not a
// whole number within 64 bits.
std::int64_t peerInt(const boost::json::object& record, std::string_view name);

// The member `name` as a text ("" when absent or null); raises when it is not a text.
std::string peerText(const boost::json::object& record, std::string_view name);

// The member `name` as a boolean (false when absent or null); raises when it is not one.
bool peerBool(const boost::json::object& record, std::string_view name);

}  // namespace trov
