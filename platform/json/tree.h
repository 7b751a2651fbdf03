// Building and reading value trees for the encoder.
//
//   boost::json::value v = platform::json::parse(text);     // maps come back key-sorted
//   obj["avatar"] = platform::json::bytes(imageBytes);      // Base64 text
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <string_view>

namespace platform::json {

// `object` with its members in byte order of their keys: the form of a map.
boost::json::object sortedObject(boost::json::object object);

// Every object inside `value`, at any depth, put in byte order of its keys.
void sortMaps(boost::json::value& value);

// `m` as a JSON object (a map: byte order of keys).
boost::json::object fromMap(const std::map<std::string, boost::json::value>& m);

struct ParseOptions {
  // Strings may hold bytes that are not UTF-8 (peers' texts); they are kept as they are, and the
  // encoder writes each such byte as U+FFFD.
  bool allowInvalidUtf8 = false;
};

// Parses one JSON text; every object in it is a map and comes back key-sorted.
// Raises std::system_error with the parser's message on malformed input.
boost::json::value parse(std::string_view text, const ParseOptions& options = {});

// A byte string as it travels in JSON: standard Base64 with padding.
boost::json::string bytes(std::string_view raw);

}  // namespace platform::json
