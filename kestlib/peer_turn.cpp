/*
 * Counts the live marks of each thread in a thread-local number, so the check before a peer call
 * needs no lock.
 */
#include "kestlib/peer_turn.h"

#include "platform/stack/stack.h"
#include "rowkit/trans.h"

#include <string>

namespace kestlib {
namespace {

thread_local int marks = 0;

}  // namespace

PeerTurnMark::PeerTurnMark() { ++marks; }

// The moved-from mark no longer counts, so a turn passed along is given back once.
PeerTurnMark::PeerTurnMark(PeerTurnMark&& other) noexcept : held_(other.held_) { other.held_ = false; }

PeerTurnMark::~PeerTurnMark() {
  if (held_) --marks;
}

bool peerTurnHeld() { return marks > 0; }

void requirePeerTurn(std::string_view peer) {
  if (rowkit::openTransactions() > 0 && !peerTurnHeld()) {
    throw platform::stack::TracedError(std::string(peer) + " used inside a transaction without its turn", 1);
  }
}

}  // namespace kestlib
