/*
 * Typed reads of a row's columns, and the JSON form of values and rows. Str, NStr, Int and NTime
 * fetch the column through textOf, which treats a missing column like NULL and raises on a value
 * that is not a text. A text that is there but does not parse gives a default instead of raising.
 */
#include "rowkit/record.h"

#include "platform/json/tree.h"
#include "platform/stack/stack.h"
#include "rowkit/internal/timetext.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <limits>

namespace rowkit {
namespace {

// The text of `column`, or null when it is missing or NULL; raises for any other kind.
const std::string* textOf(const Record& record, std::string_view column) {
  auto it = record.find(column);
  if (it == record.end() || it->second.isNull()) return nullptr;
  if (const std::string* text = it->second.text()) return text;
  throw platform::stack::TracedError(
      fmt::format("rowkit: column '{}' holds a {}, not a text", column, it->second.kindName()));
}

// Gathers the digits as an unsigned magnitude and applies the sign last, because the magnitude of
// INT64_MIN does not fit a signed 64-bit integer.
std::int64_t parseDecimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  constexpr std::uint64_t maxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    // The loop goes on after an overflow to check the remaining characters: a long run of digits
    // that ends in a letter gives 0, not a bound.
    if (overflow) continue;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so the sum never passes 2^63. With magnitude 922337203685477580,
    // digit 8 still fits, while digit 9 lowers the quotient to 922337203685477579 and counts as
    // overflow.
    if (magnitude > (maxMagnitude - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (negative) {
    if (overflow) return std::numeric_limits<std::int64_t>::min();
    // 2^63 has no positive signed counterpart to negate, so it is returned directly.
    return magnitude == maxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
  }
  if (overflow || magnitude >= maxMagnitude) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string Record::Str(std::string_view column) const {
  const std::string* text = textOf(*this, column);
  return text ? *text : std::string();
}

std::pair<std::string, bool> Record::NStr(std::string_view column) const {
  const std::string* text = textOf(*this, column);
  return text ? std::pair{*text, true} : std::pair{std::string(), false};
}

std::int64_t Record::Int(std::string_view column) const {
  const std::string* text = textOf(*this, column);
  return text ? parseDecimal(*text) : 0;
}

TimePoint Record::Time(std::string_view column) const { return NTime(column).first; }

// The flag is needed because the text 0001-01-01T00:00:00Z reads as ZeroTime with true.
std::pair<TimePoint, bool> Record::NTime(std::string_view column) const {
  const std::string* text = textOf(*this, column);
  if (!text) return {ZeroTime, false};
  std::optional<TimePoint> t = internal::parseRfc3339(*text);
  return t ? std::pair{*t, true} : std::pair{ZeroTime, false};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out = nullptr;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out = platform::json::bytes(v.data);
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          out = internal::rfc3339Local(v);
        } else {
          out = v;
        }
      },
      value.get());
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Record& record) {
  boost::json::object object;
  object.reserve(record.size());
  // value_from reaches the Value overload above for each column; the map's order puts the columns
  // in name order.
  for (const auto& [column, value] : record) object.emplace(column, boost::json::value_from(value));
  out = std::move(object);
}

}  // namespace rowkit
