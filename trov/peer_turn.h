// Peer turns for work that waits on a peer (a scheduler, the object store) inside a transaction
// of `db`: the type-A network write, which tells its scheduler before it commits, document syncs
// of SKUs and plans, order and repair files, stock-in reports. Such work takes a turn before it
// opens its transaction; the turns of every peer together are a quarter of the pool's
// connections, and a request that waits for a turn holds no connection. A slow or stopped peer
// therefore never takes the connections that requests needing only the database use.
//
//   auto [turn, tx, finish] = trov::BeginWithPeer(trov::Peer::Scheduler);   // the turn first
//   tx.Query("SELECT host,http_port FROM scheduler WHERE ident=? LOCK IN SHARE MODE", ident);
//   client.Login(t);  client.SetNetwork(record);   // waits on the scheduler, the turn held
//   finish();                                      // the turn goes back after the commit
#pragma once

#include "trov/store.h"

#include "kestlib/peer_turn.h"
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

// The peers that work inside a transaction may wait on.
enum class Peer { ObjectStore, Scheduler };

// The turns of every peer together: a quarter of the pool's connections. The peers share them,
// so that a transaction that waits on both takes one turn.
inline constexpr int kPeerTurns = kMaxOpenConns / 4;
// The longest a request waits for a turn: as long as the object store may stall one transfer
// before it is aborted, the longest any holder waits on its peer.
inline constexpr std::chrono::seconds kPeerTurnWait{60};

// The calling thread's peer turn, held from construction to destruction; one taken while the
// thread holds one already takes nothing more. Raises a traced error when the thread has a
// transaction open without holding a turn (its wait for one would hold that transaction's
// connection). Raises {503, null, "对象存储繁忙，请稍后重试"} for the object store, or
// {503, null, "调度服务繁忙，请稍后重试"} for a scheduler, when no turn came free within
// kPeerTurnWait.
class PeerTurn {
 public:
  explicit PeerTurn(Peer peer);
  PeerTurn(PeerTurn&&) noexcept = default;
  PeerTurn& operator=(PeerTurn&&) = delete;

 private:
  TurnGate::Hold hold_;
  kestlib::PeerTurnMark mark_;  // lets the peers' call layers see the turn
};

// How many requests wait for a peer turn now.
int peerTurnsWaiting();

// A transaction of `db` for work that waits on a peer inside it. The members end in reverse
// order: the finisher (commit or rollback, as rowkit's), then the transaction, then the turn,
// so the connection is back in the pool before the turn goes to the next request.
struct PeerTransaction {
  PeerTurn turn;
  rowkit::Tx tx;
  rowkit::Finisher finish;
};

// The isolation of every transaction that waits on a peer: READ COMMITTED. Its locking reads,
// UPDATEs and DELETEs then lock the rows they find and no gap beside them (a read of a missing
// row locks nothing, a DELETE of an order's items not the gap up to the next order's), so that
// no database-only insert waits for the peer beside the rows such a transaction holds. Work in
// such a transaction bases its decisions on rows it locked, unique keys and row turns, not on a
// snapshot kept from its first read.
inline constexpr rowkit::Isolation kPeerIsolation = rowkit::Isolation::ReadCommitted;

// Takes a turn for `peer` (PeerTurn, raising as it does), then opens a transaction of `db` at
// kPeerIsolation (rowkit::Begin). Such a transaction is never run again after a deadlock: what
// the peer was told is not undone by a rollback.
PeerTransaction BeginWithPeer(Peer peer);

}  // namespace trov
