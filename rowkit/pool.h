// The connection pool: shared by every thread, it opens connections on demand up to a limit,
// keeps a few idle ones, and replaces connections that broke (a restarted server is used again
// without a new pool).
//
//   std::unique_ptr<rowkit::Pool> db = dsn.Connect("mysql");
//   db->Exec("DELETE FROM tokens WHERE valid<?", cutoff);
#pragma once

#include "rowkit/operator.h"

#include "platform/stack/stack.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rowkit {

namespace internal {
struct PoolCore;
}

struct Transaction;
enum class Isolation;

// Where and as whom the pool connects.
struct ConnParams {
  std::string host;  // an IP address or host name, without port
  unsigned port = 3306;
  std::string user;
  std::string pass;
  std::string database;
  // The most a statement waits for the server to read what is sent or to answer.
  std::chrono::seconds statementTimeout{60};
};

// The text of the error that names a nested use (Pool::SetNestedUseHandler).
inline constexpr std::string_view kNestedUse =
    "rowkit: a thread that holds a transaction of the pool asked it for another connection";

struct PoolStats {
  int open = 0;              // connections open, in use or idle
  int idle = 0;              // of which idle
  std::int64_t waitCount = 0;  // times a caller had to wait for a free connection
};

class Pool final : public Operator {
 public:
  // A pool with at most 32 open and 8 idle connections, each closed 180 s after it was opened
  // or after 120 s idle. Makes no connection.
  explicit Pool(ConnParams params);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The limits. A caller that needs a connection while `n` are in use waits for one, unless it
  // holds a transaction of this pool (see SetNestedUseHandler). Waiting callers are served in
  // the order they came: a connection given back goes to the first of them, and a caller that
  // comes while others wait queues behind them. SetMaxOpenConns lowers the idle limit to `n`
  // when it is higher; idle connections beyond the idle limit close at once.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::milliseconds d);
  void SetConnMaxIdleTime(std::chrono::milliseconds d);

  // How many connections are open and idle now, and how often callers waited.
  PoolStats Stats() const;

  // A thread that has a transaction of this pool open and asks the pool for another connection
  // (a statement on the pool, or a second Begin) holds one connection while it waits for the
  // next: once every connection is held that way, none comes free and every user of the pool
  // waits for ever. Each such request first calls `handler` with an error naming it, whose
  // trace is the request's call stack. When the handler raises, the request fails with that
  // raise and takes nothing; when it returns, the request takes an idle connection or opens one
  // even past the limit, never waiting for one. Without a handler (the default) it does so
  // silently. The error's text is kNestedUse.
  using NestedUseHandler = std::function<void(const platform::stack::TracedError& nestedUse)>;
  void SetNestedUseHandler(NestedUseHandler handler);

 private:
  Result doExec(std::string_view query, std::span<const Value> args) override;
  Rows doQuery(std::string_view query, std::span<const Value> args) override;

  std::shared_ptr<internal::PoolCore> core_;
  friend class Tx;
  friend Transaction Begin(Pool& pool, Isolation isolation);
};

}  // namespace rowkit
