// What runs statements: the pool and an open transaction are both an `Operator`. Arguments
// replace the `?` placeholders outside quotes, escaped into the statement text by the client.
//
//   db.Exec("UPDATE client SET name=? WHERE login=?", name, login);
//   rowkit::Records rows = rowkit::FetchRows(tx.Query("SELECT * FROM tokens WHERE login=?", login));
#pragma once

#include "rowkit/value.h"

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rowkit {

// One column of one row as read: null for SQL NULL, else the value's text form.
using Cell = std::optional<std::string>;

// What a statement reports: rows affected (for UPDATE the rows it matched) and the id that
// an AUTO_INCREMENT column received.
class Result {
 public:
  Result() = default;
  Result(std::int64_t rowsAffected, std::int64_t lastInsertId)
      : rowsAffected_(rowsAffected), lastInsertId_(lastInsertId) {}
  std::int64_t RowsAffected() const { return rowsAffected_; }
  std::int64_t LastInsertId() const { return lastInsertId_; }

 private:
  std::int64_t rowsAffected_ = 0;
  std::int64_t lastInsertId_ = 0;
};

// A whole result set, read into memory: column names and, per row, one cell per column.
// `FetchRows` and `FetchRow` turn it into records.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  const std::vector<std::string>& Columns() const { return columns_; }
  const std::vector<std::vector<Cell>>& Data() const { return rows_; }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
};

// The first row of a result, or none; read it with `Scan`.
class Row {
 public:
  Row() = default;
  Row(std::vector<std::string> columns, std::optional<std::vector<Cell>> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}
  const std::vector<std::string>& Columns() const { return columns_; }
  // The row's cells, or null when the result had no row.
  const std::vector<Cell>* Cells() const { return cells_ ? &*cells_ : nullptr; }

 private:
  std::vector<std::string> columns_;
  std::optional<std::vector<Cell>> cells_;
};

template <class T>
concept Argument = std::constructible_from<Value, T>;

class Operator {
 public:
  virtual ~Operator() = default;

  // Runs a statement; raises `DbError` on any database error.
  Result Exec(std::string_view query, std::span<const Value> args) { return doExec(query, args); }
  template <Argument... A>
  Result Exec(std::string_view query, A&&... args) {
    const std::array<Value, sizeof...(A)> values{Value(std::forward<A>(args))...};
    return doExec(query, values);
  }

  // Runs a statement and gives its whole result set.
  Rows Query(std::string_view query, std::span<const Value> args) { return doQuery(query, args); }
  template <Argument... A>
  Rows Query(std::string_view query, A&&... args) {
    const std::array<Value, sizeof...(A)> values{Value(std::forward<A>(args))...};
    return doQuery(query, values);
  }

  // Runs a statement and gives its first row, or none.
  Row QueryRow(std::string_view query, std::span<const Value> args);
  template <Argument... A>
  Row QueryRow(std::string_view query, A&&... args) {
    const std::array<Value, sizeof...(A)> values{Value(std::forward<A>(args))...};
    return QueryRow(query, std::span<const Value>(values));
  }

 protected:
  Operator() = default;

 private:
  virtual Result doExec(std::string_view query, std::span<const Value> args) = 0;
  virtual Rows doQuery(std::string_view query, std::span<const Value> args) = 0;
};

}  // namespace rowkit
