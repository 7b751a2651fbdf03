// Transactions. `Begin` opens one on the pool and gives it with its finisher, which ends it:
// calling the finisher commits and then runs the after-function; leaving the scope by a raise
// without that call rolls back, and the raise goes on unchanged.
//
//   auto [tx, finish] = rowkit::Begin(*db);
//   tx.Exec("UPDATE scheduler SET status=? WHERE ident=?", status, ident);
//   finish([&] { kestlib::Emit(200, nullptr, "OK"); });   // the reply only after the commit
//
// A reply raised before the finisher is called counts as a raise and rolls the work back, so
// handlers raise their success reply in the after-function. A scope left normally without
// calling the finisher commits (and raises the commit's error).
#pragma once

#include "rowkit/operator.h"
#include "rowkit/pool.h"

#include <functional>
#include <memory>

namespace rowkit {

namespace internal {
struct TxState;
}

struct Transaction;

// The isolation of a transaction: the server's default (REPEATABLE READ on InnoDB, whose locking
// reads, UPDATEs and DELETEs also lock the gaps between index records they pass, so that no row
// can be inserted there until the commit), or READ COMMITTED, under which they lock only the
// records they find (InnoDB still locks a gap to check a duplicate key) and every plain read
// sees what was committed when it runs.
enum class Isolation { Default, ReadCommitted };

// An open transaction: statements on it run on its one connection. It belongs to the thread
// that opened it. Once finished, or once the server rolled it back after a deadlock, every
// statement on it (and its commit) raises, so that nothing runs outside the transaction.
class Tx final : public Operator {
 public:
  // Whether the server rolled the transaction back to break a deadlock.
  bool deadlocked() const;

  // Runs `hook` once as the transaction ends, however it ends (committed, rolled back, its
  // commit failed): after the server was told, before the connection goes back to the pool.
  // Hooks run in the order they were given and must not raise. Raises when the transaction
  // has ended already.
  void atEnd(std::function<void()> hook);

  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

 private:
  explicit Tx(std::shared_ptr<internal::TxState> state);
  Result doExec(std::string_view query, std::span<const Value> args) override;
  Rows doQuery(std::string_view query, std::span<const Value> args) override;

  std::shared_ptr<internal::TxState> state_;
  friend Transaction Begin(Pool& pool, Isolation isolation);
};

class Finisher {
 public:
  Finisher(Finisher&& other) noexcept;
  Finisher& operator=(Finisher&&) = delete;
  // Commits, raising the commit's error; then runs `after` when one is given. An error raised
  // by `after` goes to the caller; the commit stands.
  void operator()(const std::function<void()>& after = nullptr);
  // When the finisher was not called: rolls back if the scope is being left by a raise
  // (ignoring the rollback's own error), else commits.
  ~Finisher() noexcept(false);

 private:
  explicit Finisher(std::shared_ptr<internal::TxState> state);
  std::shared_ptr<internal::TxState> state_;
  int uncaught_;
  friend Transaction Begin(Pool& pool, Isolation isolation);
};

struct Transaction {
  Tx tx;
  Finisher finish;
};

// Opens a transaction of `isolation` on `pool`; raises `DbError` when it cannot. The isolation
// holds for this transaction only: the connection's next one has the default again.
Transaction Begin(Pool& pool, Isolation isolation = Isolation::Default);

// How often `RunTx` runs a transaction again after the server broke a deadlock with it.
inline constexpr int kDeadlockReruns = 3;

// Runs `work` on a transaction of its own and commits it. When the server ends the transaction
// to break a deadlock (error 1213, in `work` or at the commit), the whole of it runs again from
// its start, up to `kDeadlockReruns` times; the deadlock after the last rerun is raised. Any
// other raise rolls back and goes on unchanged. Only for work that touches nothing but the
// database: a rerun repeats every step of it.
//
//   rowkit::RunTx(*db, [&](rowkit::Tx& tx) { id = openSession(tx, ...); });
void RunTx(Pool& pool, const std::function<void(Tx&)>& work);

// How many transactions the calling thread has open now: begun on any pool and not yet
// committed or rolled back. Lets a caller refuse work that must not hold a connection.
int openTransactions();

}  // namespace rowkit
