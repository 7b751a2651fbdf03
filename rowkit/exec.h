// Writing records as rows. On the pool each call runs in a transaction of its own, so that
// all records of one call commit or roll back together; on a transaction the caller decides.
//
//   std::int64_t id = rowkit::InsertRow(tx, "rel_fw", {{"prod", prod}, {"rev", rev}});
//   rowkit::UpdateRows(*db, "inventory", changes, {"id"});
#pragma once

#include "rowkit/operator.h"
#include "rowkit/record.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rowkit {

// Inserts `record` into `table` (both names come from the program's own code) and gives the id
// the database assigned. Raises for an empty record.
std::int64_t InsertRow(Operator& op, std::string_view table, const Record& record);

// Inserts every record with the columns of the first one (a column a record lacks is NULL;
// columns only later records have are ignored) and gives the sum of rows affected. An empty
// list touches nothing; an empty first record raises.
std::int64_t InsertRows(Operator& op, std::string_view table, const std::vector<Record>& records);

// Updates, for each record, the row found by the `keys` columns (a null key matches NULL) with
// the record's other columns, and gives the sum of rows matched. The key columns are removed
// from the caller's records; a record left without columns is skipped.
std::int64_t UpdateRows(Operator& op, std::string_view table, std::vector<Record>& records,
                        const std::vector<std::string>& keys);

// The placeholders of an IN list of `n` values, "?,?,?" for 3; raises for 0 (IN () is no SQL).
std::string placeholderList(std::size_t n);

}  // namespace rowkit
