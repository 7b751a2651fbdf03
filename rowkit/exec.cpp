/*
 * Writes records as rows through prepared-style statement texts with "?" marks, passing the values
 * separately. Each writing call builds its work as a function of a transaction and hands it to one
 * helper, which uses the caller's transaction or opens and commits its own. Inserts share one
 * statement builder; updates build a text per record, because nulls and the columns present change
 * it.
 */
#include "rowkit/exec.h"

#include "platform/stack/stack.h"
#include "rowkit/pool.h"
#include "rowkit/trans.h"

#include <fmt/format.h>

namespace rowkit {
namespace {

// Runs `work` on the caller's transaction, or on a transaction of its own when `op` is the
// pool, committed when `work` returns and rolled back when it raises.
template <class F>
std::int64_t inTx(Operator& op, F&& work) {
  // Nothing is committed on this path: if a later record fails, the fate of the earlier ones is
  // the caller's decision.
  if (auto* tx = dynamic_cast<Tx*>(&op)) return work(*tx);
  if (auto* pool = dynamic_cast<Pool*>(&op)) {
    auto [tx, finish] = Begin(*pool);
    std::int64_t result = work(tx);
    // Must come after `work`, whose exception skips it and so leaves the transaction uncommitted.
    // If the commit itself raises, the result is not returned.
    finish();
    return result;
  }
  throw platform::stack::TracedError("rowkit: the operator must be the pool or a transaction");
}

std::string columnList(const std::vector<std::string_view>& columns) {
  return fmt::format("`{}`", fmt::join(columns, "`,`"));
}

// Needs at least one column, since the marks start with one "?"; both callers refuse empty records
// first. Columns a and b give "(`a`,`b`) VALUES (?,?)".
std::string insertStatement(std::string_view verb, std::string_view table, const std::vector<std::string_view>& columns) {
  std::string marks = "?";
  for (std::size_t i = 1; i < columns.size(); ++i) marks += ",?";
  return fmt::format("{} INTO `{}` ({}) VALUES ({})", verb, table, columnList(columns), marks);
}

// The insert of many rows with one statement text; `verb` is "INSERT" (or "REPLACE").
std::int64_t insRows(Operator& op, std::string_view verb, std::string_view table, const std::vector<Record>& records) {
  if (records.empty()) return 0;
  if (records.front().empty()) {
    throw platform::stack::TracedError(fmt::format("rowkit: insert into '{}' of a record without columns", table));
  }
  // Views into the keys of the first record, which stays unchanged and alive for the whole call.
  std::vector<std::string_view> columns;
  for (const auto& [column, value] : records.front()) columns.push_back(column);
  std::string statement = insertStatement(verb, table, columns);
  return inTx(op, [&](Tx& tx) {
    std::int64_t affected = 0;
    // Reused for every record; each slot is overwritten, with a null where the column is missing,
    // so no value carries over from the previous row.
    std::vector<Value> values(columns.size());
    for (const Record& record : records) {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        auto it = record.find(columns[i]);
        values[i] = it == record.end() ? Value() : it->second;
      }
      affected += tx.Exec(statement, std::span<const Value>(values)).RowsAffected();
    }
    return affected;
  });
}

}  // namespace

std::int64_t InsertRow(Operator& op, std::string_view table, const Record& record) {
  if (record.empty()) {
    throw platform::stack::TracedError(fmt::format("rowkit: insert into '{}' of a record without columns", table));
  }
  std::vector<std::string_view> columns;
  std::vector<Value> values;
  for (const auto& [column, value] : record) {
    columns.push_back(column);
    values.push_back(value);
  }
  std::string statement = insertStatement("INSERT", table, columns);
  return inTx(op, [&](Tx& tx) { return tx.Exec(statement, std::span<const Value>(values)).LastInsertId(); });
}

std::int64_t InsertRows(Operator& op, std::string_view table, const std::vector<Record>& records) {
  return insRows(op, "INSERT", table, records);
}

std::int64_t UpdateRows(Operator& op, std::string_view table, std::vector<Record>& records,
                        const std::vector<std::string>& keys) {
  if (records.empty() || keys.empty()) return 0;
  return inTx(op, [&](Tx& tx) {
    std::int64_t affected = 0;
    for (Record& record : records) {
      std::vector<std::string> conditions;
      std::vector<Value> conditionArgs;
      // Keys must be distinct: a repeated one would already be erased on its second turn and add
      // an IS NULL condition.
      for (const std::string& key : keys) {
        auto it = record.find(key);
        if (it != record.end() && !it->second.isNull()) {
          conditions.push_back(fmt::format("(`{}`=?)", key));
          conditionArgs.push_back(it->second);
        } else {
          conditions.push_back(fmt::format("(`{}` IS NULL)", key));
        }
        // Erased only after its value was copied into the arguments. What remains in the record is
        // what SET assigns.
        if (it != record.end()) record.erase(it);
      }
      if (record.empty()) continue;
      std::vector<std::string> assignments;
      std::vector<Value> args;
      for (const auto& [column, value] : record) {
        if (value.isNull()) {
          assignments.push_back(fmt::format("`{}`=NULL", column));
        } else {
          assignments.push_back(fmt::format("`{}`=?", column));
          args.push_back(value);
        }
      }
      // The condition values go last because WHERE follows SET. With key `id`, a record of id 7
      // and qty 3 gives "SET `qty`=? WHERE (`id`=?)" and the arguments 3, 7.
      args.insert(args.end(), conditionArgs.begin(), conditionArgs.end());
      std::string statement =
          fmt::format("UPDATE `{}` SET {} WHERE {}", table, fmt::join(assignments, ","), fmt::join(conditions, " AND "));
      affected += tx.Exec(statement, std::span<const Value>(args)).RowsAffected();
    }
    return affected;
  });
}

std::string placeholderList(std::size_t n) {
  if (n == 0) throw platform::stack::TracedError("rowkit: an IN list needs at least one value");
  // The zero check must come first, as the unsigned length would wrap around. For 3 this makes
  // five commas, and positions 0, 2 and 4 become "?".
  std::string marks(n * 2 - 1, ',');
  for (std::size_t i = 0; i < marks.size(); i += 2) marks[i] = '?';
  return marks;
}

}  // namespace rowkit
