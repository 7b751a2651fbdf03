/*
 * `QueryRow` reads the whole result through `doQuery` and keeps its first row; column names
 * survive an empty result.
 */
#include "rowkit/operator.h"

namespace rowkit {

Row Operator::QueryRow(std::string_view query, std::span<const Value> args) {
  Rows rows = doQuery(query, args);
  std::vector<std::string> columns = rows.Columns();
  if (rows.Data().empty()) return Row(std::move(columns), std::nullopt);
  return Row(std::move(columns), rows.Data().front());
}

}  // namespace rowkit
