/*
 * Hands a bounded number of turns, first come first served, to threads about to wait on a peer.
 * One static gate serves both peers: a taker either lowers free_ or queues a Waiter, which
 * giveBack marks under mu_ without touching the count. The thread-local heldGates lets a nested
 * take skip all this, so a hold must end on the thread that took it.
 */
#include "trov/peer_turn.h"

#include "kestlib/reply.h"

#include <algorithm>
#include <vector>

namespace trov {
namespace {

// The gates whose turn the calling thread holds (outermost holds only).
thread_local std::vector<const TurnGate*> heldGates;

TurnGate& peerGate() {
  static TurnGate gate(kPeerTurns, kPeerTurnWait);
  return gate;
}

const char* peerName(Peer peer) { return peer == Peer::ObjectStore ? "object store" : "scheduler"; }

const char* busyText(Peer peer) {
  return peer == Peer::ObjectStore ? "对象存储繁忙，请稍后重试" : "调度服务繁忙，请稍后重试";
}

TurnGate::Hold takeOrRefuse(Peer peer) {
  kestlib::requirePeerTurn(peerName(peer));
  std::optional<TurnGate::Hold> hold = peerGate().take();
  if (!hold) kestlib::Emit(503, nullptr, busyText(peer));
  return std::move(*hold);
}

}  // namespace

TurnGate::TurnGate(int turns, std::chrono::milliseconds wait) : wait_(wait), free_(turns) {}

TurnGate::Hold::Hold(Hold&& other) noexcept : gate_(other.gate_), outermost_(other.outermost_) { other.gate_ = nullptr; }

TurnGate::Hold::~Hold() {
  if (!gate_ || !outermost_) return;
  std::erase(heldGates, gate_);
  gate_->giveBack();
}

bool TurnGate::heldHere() const { return std::find(heldGates.begin(), heldGates.end(), this) != heldGates.end(); }

int TurnGate::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

std::optional<TurnGate::Hold> TurnGate::take() {
  if (heldHere()) return Hold(this, false);
  std::unique_lock lock(mu_);
  if (free_ > 0 && queue_.empty()) {
    --free_;
  } else {
    Waiter me;
    queue_.push_back(&me);
    if (!me.granted.wait_for(lock, wait_, [&] { return me.turn; })) {
      // The Waiter lives on this stack frame, so its pointer must leave the queue before the
      // return; otherwise giveBack would later hand a turn to a dead object.
      std::erase(queue_, &me);
      return std::nullopt;
    }
  }
  lock.unlock();
  heldGates.push_back(this);
  return Hold(this, true);
}

void TurnGate::giveBack() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    ++free_;
    return;
  }
  // Handed to the first waiter directly, so that a taker arriving now cannot pass it.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->turn = true;
  // Notified with mu_ still held: the woken taker cannot return and destroy its Waiter until this
  // function lets go.
  next->granted.notify_one();
}

PeerTurn::PeerTurn(Peer peer) : hold_(takeOrRefuse(peer)) {}

int peerTurnsWaiting() { return peerGate().waiting(); }

PeerTransaction BeginWithPeer(Peer peer) {
  PeerTurn turn(peer);
  rowkit::Transaction t = rowkit::Begin(*db, kPeerIsolation);
  return {std::move(turn), std::move(t.tx), std::move(t.finish)};
}

}  // namespace trov
