// One row as a map from column name to value, and a list of rows. Rows read from the
// database hold only texts and NULLs; records built for writing may hold any `Value`.
//
//   rowkit::Record row = rowkit::FetchRows(db.Query("SELECT * FROM menu")).at(0);
//   std::string title = row.Str("title");  std::int64_t seq = row.Int("seq");
#pragma once

#include "rowkit/value.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rowkit {

class Record : public std::map<std::string, Value, std::less<>> {
 public:
  using std::map<std::string, Value, std::less<>>::map;

  // The text of `column`; the empty text when it is missing or NULL. Raises when the column
  // holds a value that is not a text.
  std::string Str(std::string_view column) const;
  // The text as `Str` gives it, and true when the column is present and not NULL.
  std::pair<std::string, bool> NStr(std::string_view column) const;
  // The column read as a decimal integer with optional sign; 0 when missing, NULL or not an
  // integer; a number beyond the 64-bit range gives the nearest bound.
  std::int64_t Int(std::string_view column) const;
  // The column read as RFC 3339 (fractional seconds accepted); `ZeroTime` when missing, NULL or
  // unreadable.
  TimePoint Time(std::string_view column) const;
  // The time as `Time` gives it, and false in the cases where `Time` gives `ZeroTime`.
  std::pair<TimePoint, bool> NTime(std::string_view column) const;
};

using Records = std::vector<Record>;

// JSON forms: a `Record` is an object of its columns (NULL is null, byte strings Base64,
// times RFC 3339 text); `Records` is an array of them.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Value& value);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Record& record);

}  // namespace rowkit
