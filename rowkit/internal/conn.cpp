/*
 * Statements go to the server through the MySQL C client as finished text, and the complete result
 * is copied into memory before a call returns. `exec` and `query` both send through `run` and then
 * collect the result at once, because the connection takes no further statement while a result is
 * pending. A failed call ends in `fail`, which raises the handle's error and sets `broken_` when
 * the connection itself is lost. `stillOpen` sets the same flag for an idle connection, and
 * nothing here clears it.
 */
#include "rowkit/internal/conn.h"

#include "rowkit/errors.h"
#include "rowkit/internal/sqltext.h"
#include "rowkit/internal/timetext.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

namespace rowkit::internal {
namespace {

// Frees a stored result on every way out, also when copying its rows throws.
struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

// Copies the error out of the handle, so it has to run before another client call on `m` replaces
// it.
DbError errorOf(MYSQL* m) {
  const char* state = mysql_sqlstate(m);
  return DbError(mysql_errno(m), state ? state : "HY000", mysql_error(m));
}

// Errors after which the connection is gone: every client-side error (lost server, protocol out
// of step, ...) and the server's own announcements that it closes the connection.
bool breaksConnection(unsigned number) {
  // For example 2006 (server gone) breaks the connection, while 1062 (duplicate key) leaves it
  // usable.
  return (number >= 2000 && number < 3000) || number == ER_SERVER_SHUTDOWN || number == ER_CONNECTION_KILLED;
}

// TIME and YEAR columns are not among these and keep the server's own text.
bool isDateTime(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return true;
    default:
      return false;
  }
}

Rows readResult(MYSQL_RES* res) {
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> columns;
  columns.reserve(n);
  for (unsigned i = 0; i < n; ++i) columns.emplace_back(fields[i].name, fields[i].name_length);
  std::vector<std::vector<Cell>> rows;
  rows.reserve(mysql_num_rows(res));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // Cells may contain NUL bytes, so their sizes come from here; the array holds for the current
    // row only.
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<Cell> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      // A null pointer is SQL NULL and leaves the cell empty, which differs from an empty text.
      if (!row[i]) continue;
      std::string_view text(row[i], lengths[i]);
      if (isDateTime(fields[i].type)) {
        // A text that does not convert falls through and is stored as the server sent it.
        if (auto converted = serverDateTimeToRfc3339(text)) {
          cells[i] = std::move(*converted);
          continue;
        }
      }
      cells[i] = std::string(text);
    }
    rows.push_back(std::move(cells));
  }
  return Rows(std::move(columns), std::move(rows));
}

}  // namespace

std::unique_ptr<Conn> Conn::open(const ConnParams& params) {
  static std::once_flag libraryReady;
  // Library initialisation is not thread-safe, and `mysql_init` would otherwise do it implicitly
  // in whichever threads connect first.
  std::call_once(libraryReady, [] { mysql_library_init(0, nullptr, nullptr); });

  MYSQL* m = mysql_init(nullptr);
  if (!m) throw DbError(CR_OUT_OF_MEMORY, "HY000", "cannot allocate a connection");
  unsigned timeout = 10;
  // A server that stops answering fails the statement instead of holding its thread and
  // connection for ever.
  auto statementTimeout = static_cast<unsigned>(std::max<std::int64_t>(1, params.statementTimeout.count()));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool no = 0;
  unsigned noLocalFiles = 0;
  // Set before connecting, so that the session and `mysql_real_escape_string` work with the same
  // character set.
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &statementTimeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &statementTimeout);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // A silent reconnect would lose an open transaction and the session's state without any error.
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  // No CLIENT_MULTI_STATEMENTS: one statement per call, whatever a text argument holds.
  if (!mysql_real_connect(m, params.host.c_str(), params.user.c_str(), params.pass.c_str(),
                          params.database.empty() ? nullptr : params.database.c_str(),
                          params.port, nullptr, CLIENT_FOUND_ROWS)) {
    // The error must be copied before `mysql_close` frees the handle that holds it.
    DbError error = errorOf(m);
    mysql_close(m);
    throw error;
  }
  return std::unique_ptr<Conn>(new Conn(m));
}

Conn::~Conn() { mysql_close(m_); }

[[noreturn]] void Conn::fail() {
  DbError error = errorOf(m_);
  if (breaksConnection(error.number())) broken_ = true;
  throw error;
}

void Conn::run(std::string_view query, std::span<const Value> args) {
  std::string sql = interpolate(query, args, [this](std::string& out, std::string_view raw) {
    std::size_t at = out.size();
    // Each byte can grow to two, plus a closing NUL: three quotes need room for 7 bytes, of which
    // 6 remain after the second resize.
    out.resize(at + 2 * raw.size() + 1);
    unsigned long n = mysql_real_escape_string(m_, out.data() + at, raw.data(), raw.size());
    out.resize(at + n);
  });
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) fail();
}

Result Conn::exec(std::string_view query, std::span<const Value> args) {
  run(query, args);
  ResultPtr res(mysql_store_result(m_));
  // No result is normal for an UPDATE, which has no columns; with columns announced it means that
  // reading the result failed.
  if (!res && mysql_field_count(m_) != 0) fail();
  auto affected = res ? static_cast<std::int64_t>(mysql_num_rows(res.get()))
                      : static_cast<std::int64_t>(mysql_affected_rows(m_));
  return Result(affected, static_cast<std::int64_t>(mysql_insert_id(m_)));
}

Rows Conn::query(std::string_view query, std::span<const Value> args) {
  run(query, args);
  ResultPtr res(mysql_store_result(m_));
  if (!res) {
    if (mysql_field_count(m_) != 0) fail();
    return Rows();
  }
  return readResult(res.get());
}

bool Conn::stillOpen() {
  if (broken_) return false;
  // Between statements the server sends nothing: anything readable is its closing (or an
  // error packet before it).
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(m_));
  p.events = POLLIN;
  // With a zero timeout `poll` returns at once: 0 means a quiet socket, and both an event and a
  // failed poll count as broken.
  if (p.fd < 0 || ::poll(&p, 1, 0) != 0) broken_ = true;
  return !broken_;
}

}  // namespace rowkit::internal
