#include "trov/object_store_turn.h"

#include "kestlib/reply.h"
#include "platform/stack/stack.h"

#include <algorithm>
#include <vector>

namespace trov {
namespace {

// The gates whose turn the calling thread holds (outermost holds only).
thread_local std::vector<const TurnGate*> heldGates;

TurnGate& objectStoreGate() {
  static TurnGate gate(kObjectStoreTurns, kObjectStoreTurnWait);
  return gate;
}

void refuseInsideTransaction() {
  if (rowkit::openTransactions() > 0 && !objectStoreGate().heldHere()) {
    throw platform::stack::TracedError("object store used inside a transaction without its turn");
  }
}

TurnGate::Hold takeOrRefuse() {
  refuseInsideTransaction();
  std::optional<TurnGate::Hold> hold = objectStoreGate().take();
  if (!hold) kestlib::Emit(503, nullptr, "对象存储繁忙，请稍后重试");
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
  next->granted.notify_one();
}

ObjectStoreTurn::ObjectStoreTurn() : hold_(takeOrRefuse()) {}

void requireObjectStoreTurn() { refuseInsideTransaction(); }

ObjectStoreTransaction BeginWithObjectStore() {
  ObjectStoreTurn turn;
  rowkit::Transaction t = rowkit::Begin(*db);
  return {std::move(turn), std::move(t.tx), std::move(t.finish)};
}

}  // namespace trov
