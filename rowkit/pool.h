// The connection pool: shared by every thread, it opens connections on demand up to a limit,
// keeps a few idle ones, and replaces connections that broke (a restarted server is used again
// without a new pool).
//
//   std::unique_ptr<rowkit::Pool> db = dsn.Connect("mysql");
//   db->Exec("DELETE FROM tokens WHERE valid<?", cutoff);
#pragma once

#include "rowkit/operator.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace rowkit {

namespace internal {
struct PoolCore;
}

struct Transaction;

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

  // The limits. A caller that needs a connection while `n` are in use waits for one.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::milliseconds d);
  void SetConnMaxIdleTime(std::chrono::milliseconds d);

  // How many connections are open and idle now, and how often callers waited.
  PoolStats Stats() const;

 private:
  Result doExec(std::string_view query, std::span<const Value> args) override;
  Rows doQuery(std::string_view query, std::span<const Value> args) override;

  std::shared_ptr<internal::PoolCore> core_;
  friend class Tx;
  friend Transaction Begin(Pool& pool);
};

}  // namespace rowkit
