// Reading results: all rows as records, one record at a time, or one row into variables.
//
//   rowkit::Records all = rowkit::FetchRows(db.Query("SELECT * FROM courier"));
//   std::string name; std::int64_t seq;
//   if (!rowkit::Scan(db.QueryRow("SELECT name,seq FROM courier WHERE id=?", id), name, seq)) ...
#pragma once

#include "rowkit/operator.h"
#include "rowkit/record.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace rowkit {

// Every row of `rows` as a record, in result order: NULL is a null value, everything else
// its text (date-time columns as RFC 3339 text in the local offset).
Records FetchRows(Rows rows);

// Calls `each` with one record per row, in result order, until it returns false.
void FetchRow(Rows rows, const std::function<bool(const Record&)>& each);

namespace internal {
void scanCell(const Cell& cell, std::string& out);
void scanCell(const Cell& cell, std::int64_t& out);
void scanCell(const Cell& cell, std::int32_t& out);
void scanCell(const Cell& cell, std::uint64_t& out);
void scanCell(const Cell& cell, std::uint32_t& out);
void scanCell(const Cell& cell, double& out);
void scanCell(const Cell& cell, bool& out);
void scanCell(const Cell& cell, TimePoint& out);
template <class T>
void scanCell(const Cell& cell, std::optional<T>& out) {
  if (!cell) {
    out.reset();
    return;
  }
  T value{};
  scanCell(cell, value);
  out = std::move(value);
}
void checkScanWidth(const Row& row, std::size_t destinations);
}  // namespace internal

// Reads the row into `dests` in column order and gives true, or gives false when the result
// had no row. Raises when the number of destinations differs from the number of columns, when
// a NULL meets a destination that is not an optional, or when a text does not convert.
template <class... T>
bool Scan(const Row& row, T&... dests) {
  const std::vector<Cell>* cells = row.Cells();
  if (!cells) return false;
  internal::checkScanWidth(row, sizeof...(T));
  std::size_t i = 0;
  (internal::scanCell((*cells)[i++], dests), ...);
  return true;
}

}  // namespace rowkit
