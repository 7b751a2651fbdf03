// Turns of the object store for work that calls it inside a transaction of `db` (document syncs
// of SKUs and plans, order and repair files, stock-in reports): the peer turns of
// trov/peer_turn.h taken for the object store. Such work takes a turn before it opens its
// transaction, and a request that waits for a turn holds no connection.
//
//   auto [turn, tx, finish] = trov::BeginWithObjectStore();   // the turn first, then the transaction
//   tx.Exec("UPDATE sku SET memo=? WHERE material_id=?", memo, material);
//   trov::syncDocuments(folder, docs);                        // calls the object store
//   finish();                                                 // the turn goes back after the commit
#pragma once

#include "trov/peer_turn.h"

#include <chrono>

namespace trov {

// The turns the object store may hold: the peer turns, which it shares with the schedulers.
inline constexpr int kObjectStoreTurns = kPeerTurns;
// The longest a request waits for a turn.
inline constexpr std::chrono::seconds kObjectStoreTurnWait = kPeerTurnWait;

// The calling thread's peer turn for the object store (PeerTurn): raises
// {503, null, "对象存储繁忙，请稍后重试"} when no turn came free within kObjectStoreTurnWait, and a
// traced error when the thread has a transaction open without holding a turn.
class ObjectStoreTurn : public PeerTurn {
 public:
  ObjectStoreTurn();
  ObjectStoreTurn(ObjectStoreTurn&&) noexcept = default;
  ObjectStoreTurn& operator=(ObjectStoreTurn&&) = delete;
};

// Raises a traced error when the calling thread has a transaction open without holding a peer
// turn. Every operation of the service's object-store client asks this first, so a caller that
// forgot the turn fails at once instead of holding a connection while it waits.
void requireObjectStoreTurn();

// A transaction of `db` for work that calls the object store inside it (PeerTransaction).
using ObjectStoreTransaction = PeerTransaction;

// Takes the object store's turn (ObjectStoreTurn, raising as it does), then opens a transaction
// of `db` at kPeerIsolation (BeginWithPeer). Such a transaction is never run again after a
// deadlock: the object store's changes are not undone by a rollback.
ObjectStoreTransaction BeginWithObjectStore();

}  // namespace trov
