/*
 * Parses JSON into trees whose objects are in key order, and builds such objects from maps.
 * Sorting rebuilds each object from sorted pointers to its members, working from the innermost
 * objects outwards.
 */
#include "platform/json/tree.h"

#include "platform/encoding/base64.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <system_error>
#include <vector>

namespace platform::json {

boost::json::object sortedObject(boost::json::object object) {
  std::vector<boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (auto& member : object) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->key() < b->key(); });
  // The same storage as the source lets the values below be moved over without a deep copy.
  boost::json::object sorted(object.storage());
  sorted.reserve(members.size());
  for (auto* member : members) sorted.emplace(member->key(), std::move(member->value()));
  return sorted;
}

void sortMaps(boost::json::value& value) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) sortMaps(element);
  } else if (auto* object = value.if_object()) {
    // Children come first; their sorted contents then move along when this object is rebuilt.
    for (auto& member : *object) sortMaps(member.value());
    *object = sortedObject(std::move(*object));
  }
}

boost::json::object fromMap(const std::map<std::string, boost::json::value>& m) {
  boost::json::object object;
  object.reserve(m.size());
  // std::map already iterates in byte order of its keys, so no sorting is needed.
  for (const auto& [key, value] : m) object.emplace(key, value);
  return object;
}

boost::json::value parse(std::string_view text, const ParseOptions& options) {
  std::error_code ec;
  boost::json::parse_options parseOptions;
  parseOptions.allow_invalid_utf8 = options.allowInvalidUtf8;
  boost::json::value value = boost::json::parse(text, ec, {}, parseOptions);
  // Thrown before sorting, so a caller gets either a fully sorted tree or the exception.
  if (ec) throw std::system_error(ec);
  sortMaps(value);
  return value;
}

boost::json::string bytes(std::string_view raw) { return boost::json::string(encoding::base64Encode(raw)); }

}  // namespace platform::json
