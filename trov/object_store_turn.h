// Turns of the object store for work that calls it inside a transaction of `db` (document syncs
// of SKUs and plans, order and repair files, stock-in reports). Such work takes a turn before it
// opens its transaction: at most a quarter of the pool's connections are held by it at once, and
// a request that waits for a turn holds no connection. A slow or stopped object store therefore
// never takes the connections that requests needing only the database use.
//
//   auto [turn, tx, finish] = trov::BeginWithObjectStore();   // the turn first, then the transaction
//   tx.Exec("UPDATE sku SET memo=? WHERE material_id=?", memo, material);
//   trov::syncDocuments(folder, docs);                        // calls the object store
//   finish();                                                 // the turn goes back after the commit
#pragma once

#include "trov/store.h"

#include "rowkit/trans.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace trov {

// A fixed number of turns, handed out in arrival order. A thread that already holds a turn of
// the gate gets a nested hold at once, so nested work never waits for itself; only its outermost
// hold gives the turn back. A hold belongs to the thread that took it.
class TurnGate {
 public:
  // A gate of `turns` turns whose takers wait at most `wait` for one.
  TurnGate(int turns, std::chrono::milliseconds wait);
  TurnGate(const TurnGate&) = delete;
  TurnGate& operator=(const TurnGate&) = delete;

  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    // Gives the turn back to the first waiter, or to the gate, unless the hold is nested.
    ~Hold();

   private:
    friend class TurnGate;
    Hold(TurnGate* gate, bool outermost) : gate_(gate), outermost_(outermost) {}
    TurnGate* gate_;
    bool outermost_;
  };

  // A hold of a turn: at once when the calling thread holds one already or one is free and
  // nobody waits, else after the takers that came before, waiting at most the gate's wait.
  // None when the wait ran out.
  std::optional<Hold> take();

  // Whether the calling thread holds a turn of this gate.
  bool heldHere() const;

  // How many takers wait for a turn now.
  int waiting() const;

 private:
  struct Waiter {
    std::condition_variable granted;
    bool turn = false;
  };
  void giveBack();

  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  int free_;
  std::deque<Waiter*> queue_;  // in arrival order
};

// The turns of the object store: a quarter of the pool's connections.
inline constexpr int kObjectStoreTurns = kMaxOpenConns / 4;
// The longest a request waits for a turn: as long as the object store may stall one transfer
// before it is aborted.
inline constexpr std::chrono::seconds kObjectStoreTurnWait{60};

// The calling thread's turn of the object store, held from construction to destruction; nested
// ones take nothing more. Raises {503, null, "对象存储繁忙，请稍后重试"} when no turn came free
// within kObjectStoreTurnWait, and a traced error when the thread has a transaction open without
// holding a turn: the wait would hold that transaction's connection.
class ObjectStoreTurn {
 public:
  ObjectStoreTurn();
  ObjectStoreTurn(ObjectStoreTurn&&) noexcept = default;
  ObjectStoreTurn& operator=(ObjectStoreTurn&&) = delete;

 private:
  TurnGate::Hold hold_;
};

// Raises a traced error when the calling thread has a transaction open without holding a turn
// of the object store. Every operation of the service's object-store client asks this first, so
// a caller that forgot the turn fails at once instead of holding a connection while it waits.
void requireObjectStoreTurn();

// A transaction of `db` for work that calls the object store inside it. The members end in
// reverse order: the finisher (commit or rollback, as rowkit's), then the transaction, then the
// turn, so the connection is back in the pool before the turn goes to the next request.
struct ObjectStoreTransaction {
  ObjectStoreTurn turn;
  rowkit::Tx tx;
  rowkit::Finisher finish;
};

// Takes the object store's turn (ObjectStoreTurn, raising as it does), then opens a transaction
// of `db` (rowkit::Begin). Such a transaction is never run again after a deadlock: the object
// store's changes are not undone by a rollback.
ObjectStoreTransaction BeginWithObjectStore();

}  // namespace trov
