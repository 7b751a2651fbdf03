// The calling thread's peer turn: what lets it wait on a peer (a scheduler, the object store)
// while it has a database transaction open. The service hands out few such turns, so that work
// waiting on a slow peer holds only a share of the database pool; the turns themselves are
// handed out by the service's core, which marks the holding thread here. The call layers of the
// peers ask requirePeerTurn before they send anything.
//
//   kestlib::PeerTurnMark mark;                // held by the owner of a turn, on its thread
//   kestlib::requirePeerTurn("scheduler");     // passes: outside a transaction, or with a mark
#pragma once

#include <string_view>

namespace kestlib {

// Marks the calling thread as holding a peer turn from construction to destruction; marks
// nest. A mark belongs to the thread that made it: it must end there.
class PeerTurnMark {
 public:
  PeerTurnMark();
  PeerTurnMark(PeerTurnMark&& other) noexcept;
  PeerTurnMark(const PeerTurnMark&) = delete;
  PeerTurnMark& operator=(const PeerTurnMark&) = delete;
  PeerTurnMark& operator=(PeerTurnMark&&) = delete;
  ~PeerTurnMark();

 private:
  bool held_ = true;
};

// Whether the calling thread holds a peer turn (a PeerTurnMark lives on it).
bool peerTurnHeld();

// Raises platform::stack::TracedError "<peer> used inside a transaction without its turn"
// when the calling thread has a transaction open (rowkit::openTransactions) and holds no peer
// turn: its wait on `peer` would hold that transaction's connection for as long as the peer
// takes, beyond the share of the pool that the turns bound.
void requirePeerTurn(std::string_view peer);

}  // namespace kestlib
