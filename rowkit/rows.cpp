/*
 * Turns result rows into records and single cells into typed variables. FetchRows and FetchRow
 * share recordOf, while Scan in the header checks the width and then picks a scanCell overload for
 * each destination. Unlike the readers of Record, these conversions raise on NULL and on text that
 * does not convert.
 */
#include "rowkit/rows.h"

#include "platform/stack/stack.h"
#include "rowkit/internal/timetext.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace rowkit {
namespace {

// Columns that share a name leave one entry, holding the value of the last of them. Each row needs
// at least as many cells as there are columns.
Record recordOf(const std::vector<std::string>& columns, const std::vector<Cell>& cells) {
  Record record;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    record.insert_or_assign(columns[i], cells[i] ? Value(*cells[i]) : Value());
  }
  return record;
}

const std::string& notNull(const Cell& cell, std::string_view into) {
  if (!cell) throw platform::stack::TracedError(fmt::format("rowkit: cannot scan NULL into {}", into));
  return *cell;
}

// The whole text must be consumed, so "5 " raises, and so do "+5", "-1" into an unsigned type and
// a number out of range, such as 4294967296 into 32 bits.
template <class T>
T parseNumber(const Cell& cell, std::string_view into) {
  const std::string& text = notNull(cell, into);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw platform::stack::TracedError(fmt::format("rowkit: cannot scan '{}' into {}", text, into));
  }
  return value;
}

}  // namespace

Records FetchRows(Rows rows) {
  Records records;
  records.reserve(rows.Data().size());
  for (const auto& cells : rows.Data()) records.push_back(recordOf(rows.Columns(), cells));
  return records;
}

// Each record is built just before its call, so rows after a false are not converted.
void FetchRow(Rows rows, const std::function<bool(const Record&)>& each) {
  for (const auto& cells : rows.Data()) {
    if (!each(recordOf(rows.Columns(), cells))) return;
  }
}

namespace internal {

// Scan calls this before it indexes the cells, so a mismatch leaves the destinations untouched.
void checkScanWidth(const Row& row, std::size_t destinations) {
  if (row.Columns().size() != destinations) {
    throw platform::stack::TracedError(
        fmt::format("rowkit: {} destinations for {} columns in Scan", destinations, row.Columns().size()));
  }
}

void scanCell(const Cell& cell, std::string& out) { out = notNull(cell, "a text"); }
void scanCell(const Cell& cell, std::int64_t& out) { out = parseNumber<std::int64_t>(cell, "a 64-bit integer"); }
void scanCell(const Cell& cell, std::int32_t& out) { out = parseNumber<std::int32_t>(cell, "a 32-bit integer"); }
void scanCell(const Cell& cell, std::uint64_t& out) {
  out = parseNumber<std::uint64_t>(cell, "an unsigned 64-bit integer");
}
void scanCell(const Cell& cell, std::uint32_t& out) {
  out = parseNumber<std::uint32_t>(cell, "an unsigned 32-bit integer");
}
void scanCell(const Cell& cell, double& out) { out = parseNumber<double>(cell, "a double"); }

void scanCell(const Cell& cell, bool& out) {
  const std::string& text = notNull(cell, "a boolean");
  if (text == "1" || text == "true") {
    out = true;
  } else if (text == "0" || text == "false") {
    out = false;
  } else {
    // Other integers count by value: "2" and "-1" are true, "00" is false, and "yes" raises.
    out = parseNumber<std::int64_t>(cell, "a boolean") != 0;
  }
}

void scanCell(const Cell& cell, TimePoint& out) {
  const std::string& text = notNull(cell, "a time");
  std::optional<TimePoint> t = parseRfc3339(text);
  if (!t) throw platform::stack::TracedError(fmt::format("rowkit: cannot scan '{}' into a time", text));
  out = *t;
}

}  // namespace internal
}  // namespace rowkit
