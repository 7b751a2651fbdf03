// The shared state of a pool and of its open transactions.
#pragma once

#include "rowkit/errors.h"
#include "rowkit/internal/conn.h"
#include "rowkit/pool.h"

#include <errmsg.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace rowkit::internal {

struct PoolCore {
  explicit PoolCore(ConnParams p);
  ~PoolCore();

  // A connection for one use: an idle one that is still open, else a new one while fewer than
  // `maxOpen` are open, else one released (or the room to open one) once the callers that
  // came before were served: callers that wait are served in arrival order, and none passes
  // them while they wait. `reused` tells whether it had been used before. A thread that holds
  // a transaction of this pool is told to `nestedUse` first and never waits.
  std::unique_ptr<Conn> acquire(bool& reused);
  // Takes a connection back: handed to the first waiting caller, else kept idle, when it is
  // sound, young enough and there is room; closed otherwise.
  void release(std::unique_ptr<Conn> conn);

  // Runs `use` on a connection of the pool. A statement that found its reused connection
  // already gone (so it never reached the server) runs once more on another connection.
  template <class F>
  auto withConn(F&& use) {
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      std::unique_ptr<Conn> conn = acquire(reused);
      try {
        auto result = use(*conn);
        release(std::move(conn));
        return result;
      } catch (const DbError& e) {
        bool again = reused && attempt == 0 && e.number() == CR_SERVER_GONE_ERROR;
        release(std::move(conn));
        if (!again) throw;
      } catch (...) {
        release(std::move(conn));
        throw;
      }
    }
  }

  PoolStats stats() const;
  // Moves the oldest idle connections beyond `maxIdle` into `out`; `mu` is held.
  void trimIdleLocked(std::vector<std::unique_ptr<Conn>>& out);
  // Hands the idle connections, then the room below `maxOpen`, to the first waiters; idle ones
  // found closed go to `dead`. `mu` is held.
  void serveWaitersLocked(std::vector<std::unique_ptr<Conn>>& dead);

  // A caller waiting for a connection, until it is handed one or the room to open one.
  struct Waiter {
    std::condition_variable served;
    std::unique_ptr<Conn> conn;  // a released connection handed to it
    bool mayOpen = false;        // counted in `open` for it: it opens a connection of its own
  };

  const ConnParams params;
  mutable std::mutex mu;
  std::deque<Waiter*> waiters;  // in arrival order
  std::condition_variable_any tick;
  std::vector<std::unique_ptr<Conn>> idle;  // the most recently released last
  int open = 0;
  std::int64_t waitCount = 0;
  Pool::NestedUseHandler nestedUse;
  int maxOpen = 32;
  int maxIdle = 8;
  std::chrono::milliseconds maxLifetime = std::chrono::seconds(180);
  std::chrono::milliseconds maxIdleTime = std::chrono::seconds(120);

 private:
  bool tooOld(const Conn& conn, Conn::Clock::time_point now) const;
  // Calls the nested-use handler (outside `mu`) with the calling thread's stack, or nothing
  // when there is none; what it raises goes to the caller.
  void reportNestedUse();
  // Moves the idle connections that lived or idled too long into `out`; `mu` is held.
  void pruneLocked(std::vector<std::unique_ptr<Conn>>& out);
  // A new connection in a place already counted in `open`; gives the place back when it fails.
  std::unique_ptr<Conn> openCounted(bool& reused);
  void cleanLoop(std::stop_token stop);

  std::jthread cleaner_;  // last: stopped and joined before the rest goes
};

// The transactions the calling thread has open: one entry per transaction, naming its pool.
void noteOpened(const PoolCore* pool);
void noteClosed(const PoolCore* pool);
int openHere();
bool holdsTransactionOf(const PoolCore* pool);

struct TxState {
  TxState(std::shared_ptr<PoolCore> pool, std::unique_ptr<Conn> conn) : pool(std::move(pool)), conn(std::move(conn)) {}
  ~TxState();

  // The transaction's connection; raises once the transaction is finished, or once the server
  // rolled it back on its own (a deadlock), so that later statements cannot run outside it.
  Conn& live();
  // Runs a statement on the live connection, noting a rollback by the server.
  template <class F>
  auto run(F&& use) {
    try {
      return use(live());
    } catch (const DbError& e) {
      if (e.number() == ErLockDeadlock) abortedByServer = true;
      throw;
    }
  }
  bool finished() const { return !conn; }
  // Ends the transaction and gives the connection back. `commit` raises the commit's error.
  void commit();
  void rollback() noexcept;

  std::shared_ptr<PoolCore> pool;
  std::unique_ptr<Conn> conn;
  bool abortedByServer = false;
  // The thread that began the transaction; while `counted`, the transaction is one of that
  // thread's open ones (openTransactions), until its connection goes back.
  std::thread::id opener;
  bool counted = false;
  // Run once as the transaction ends (Tx::atEnd).
  std::vector<std::function<void()>> atEnd;

 private:
  void giveBack(std::unique_ptr<Conn> c) noexcept;
};

}  // namespace rowkit::internal
