/*
 * Runs a transaction on one pooled connection held in a state that the Tx and its Finisher share.
 * Statements go through the Tx; the Finisher decides between commit and rollback. Either way the
 * connection leaves the state first, then the end hooks run, and then it returns to the pool.
 * RunTx repeats this whole cycle when the server breaks a deadlock.
 */
#include "rowkit/trans.h"

#include "rowkit/internal/core.h"

#include <exception>

namespace rowkit {
namespace internal {

// Covers a state dropped without being finished; after a commit or rollback it does nothing.
TxState::~TxState() { rollback(); }

void TxState::giveBack(std::unique_ptr<Conn> c) noexcept {
  std::vector<std::function<void()>> hooks;
  // The list is emptied before the first hook runs, so no hook can run twice. A hook that raises
  // ends the process, as this method is noexcept.
  hooks.swap(atEnd);
  for (auto& hook : hooks) hook();
  pool->release(std::move(c));
  // The count is kept per thread, so only the opening thread lowers it, and clearing the flag
  // prevents a second decrement.
  if (counted && opener == std::this_thread::get_id()) noteClosed(pool.get());
  counted = false;
}

Conn& TxState::live() {
  if (!conn) throw platform::stack::TracedError("rowkit: transaction has already been committed or rolled back");
  if (abortedByServer) {
    throw platform::stack::TracedError("rowkit: the server rolled the transaction back after a deadlock");
  }
  return *conn;
}

void TxState::commit() {
  // The server has already discarded the work, so the commit must fail visibly. The rollback still
  // runs the hooks and returns the connection.
  if (conn && abortedByServer) {
    rollback();
    throw platform::stack::TracedError("rowkit: the server rolled the transaction back after a deadlock");
  }
  live();
  // Taken out before COMMIT is sent, so even a failed commit leaves the transaction ended.
  std::unique_ptr<Conn> c = std::move(conn);
  try {
    c->exec("COMMIT", {});
  } catch (...) {
    // A usable connection must not go back to the pool with the transaction still open.
    if (!c->broken()) {
      try {
        c->exec("ROLLBACK", {});
      } catch (...) {
        // The connection is marked broken by then and will be closed.
      }
    }
    giveBack(std::move(c));
    throw;
  }
  giveBack(std::move(c));
}

void TxState::rollback() noexcept {
  if (!conn) return;
  std::unique_ptr<Conn> c = std::move(conn);
  try {
    c->exec("ROLLBACK", {});
  } catch (...) {
    // A failed rollback marks the connection broken; the server drops the work with it.
  }
  giveBack(std::move(c));
}

}  // namespace internal

Tx::Tx(std::shared_ptr<internal::TxState> state) : state_(std::move(state)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&&) noexcept = default;
Tx::~Tx() = default;

bool Tx::deadlocked() const { return state_->abortedByServer; }

void Tx::atEnd(std::function<void()> hook) {
  if (state_->finished()) {
    throw platform::stack::TracedError("rowkit: transaction has already been committed or rolled back");
  }
  state_->atEnd.push_back(std::move(hook));
}

Result Tx::doExec(std::string_view query, std::span<const Value> args) {
  return state_->run([&](internal::Conn& conn) { return conn.exec(query, args); });
}

Rows Tx::doQuery(std::string_view query, std::span<const Value> args) {
  return state_->run([&](internal::Conn& conn) { return conn.query(query, args); });
}

// Remembers the exceptions already in flight. A transaction opened during unwinding starts at 1,
// and leaving its scope normally still shows 1, so it commits; a new raise makes it 2 and rolls
// back.
Finisher::Finisher(std::shared_ptr<internal::TxState> state)
    : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

// The move empties the source's state, so its destructor does nothing.
Finisher::Finisher(Finisher&& other) noexcept : state_(std::move(other.state_)), uncaught_(other.uncaught_) {}

void Finisher::operator()(const std::function<void()>& after) {
  if (!state_) throw platform::stack::TracedError("rowkit: finisher without a transaction");
  state_->commit();
  if (after) after();
}

Finisher::~Finisher() noexcept(false) {
  if (!state_ || state_->finished()) return;
  if (std::uncaught_exceptions() > uncaught_) {
    state_->rollback();
    return;
  }
  state_->commit();
}

Transaction Begin(Pool& pool, Isolation isolation) {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    std::unique_ptr<internal::Conn> conn = pool.core_->acquire(reused);
    try {
      // Without GLOBAL or SESSION the level is that of the next transaction only.
      if (isolation == Isolation::ReadCommitted) conn->exec("SET TRANSACTION ISOLATION LEVEL READ COMMITTED", {});
      conn->exec("START TRANSACTION", {});
    } catch (...) {
      // A reused connection that turned out to be gone loses nothing: try once more.
      bool again = reused && attempt == 0 && conn->broken();
      // The broken check above has to come first, since the connection is given away here.
      pool.core_->release(std::move(conn));
      if (!again) throw;
      continue;
    }
    auto state = std::make_shared<internal::TxState>(pool.core_, std::move(conn));
    state->opener = std::this_thread::get_id();
    state->counted = true;
    internal::noteOpened(pool.core_.get());
    // Members are destroyed in reverse order, so the Finisher decides the outcome before the Tx
    // lets go of the state.
    return Transaction{Tx(state), Finisher(state)};
  }
}

void RunTx(Pool& pool, const std::function<void(Tx&)>& work) {
  // Runs 0 to 3, so the work is tried at most four times.
  for (int rerun = 0;; ++rerun) {
    bool deadlocked = false;
    try {
      // Both are destroyed before the outer handlers run, so the connection is back in the pool
      // before the next Begin.
      auto [tx, finish] = Begin(pool);
      try {
        work(tx);
        finish();
      } catch (...) {
        // The work may have caught the deadlock's own error and raised another one after it.
        deadlocked = tx.deadlocked();
        throw;  // unwinding rolls the transaction back
      }
      return;
    } catch (const DbError& e) {
      if (e.number() != ErLockDeadlock && !deadlocked) throw;
      if (rerun == kDeadlockReruns) throw;
    } catch (...) {
      // Reached when the work swallowed the deadlock and the commit then raised an error that is
      // not a DbError.
      if (!deadlocked || rerun == kDeadlockReruns) throw;
    }
  }
}

int openTransactions() { return internal::openHere(); }

}  // namespace rowkit
