/*
 * Rations a fixed number of bytes among threads. Budget::reserve() and a growing resize() both go
 * through take(), which queues a caller until it is first and its bytes fit, while giveBack()
 * lowers held_ and wakes the queue. mutex_ guards held_ and waiting_. A Reservation keeps a bare
 * pointer to its Budget, so the budget must outlive it.
 */
#include "platform/budget/budget.h"

#include <fmt/format.h>

namespace platform::budget {

Reservation::Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
  other.budget_ = nullptr;
  other.bytes_ = 0;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

Reservation::~Reservation() { release(); }

void Reservation::release() {
  if (budget_ != nullptr && bytes_ != 0) budget_->giveBack(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

void Reservation::resize(std::uint64_t bytes, Clock::time_point deadline, std::string_view what) {
  if (budget_ == nullptr) throw Refused(fmt::format("memory budget: {} holds no reservation to resize", what));
  if (bytes < bytes_) {
    budget_->giveBack(bytes_ - bytes);
  } else if (bytes > bytes_) {
    if (bytes > budget_->capacity()) {
      throw Refused(fmt::format("memory budget: {} needs {} bytes, more than the budget of {}", what, bytes,
                                budget_->capacity()));
    }
    // take() throws before bytes_ changes, so a refused growth leaves the old amount on record.
    // Going from 40 to 80 asks for 40 more.
    budget_->take(bytes - bytes_, deadline, what);
  }
  bytes_ = bytes;
}

Reservation Budget::reserve(std::uint64_t bytes, Clock::time_point deadline, std::string_view what) {
  if (bytes > capacity_) {
    throw Refused(fmt::format("memory budget: {} needs {} bytes, more than the budget of {}", what, bytes, capacity_));
  }
  take(bytes, deadline, what);
  return Reservation(this, bytes);
}

void Budget::take(std::uint64_t bytes, Clock::time_point deadline, std::string_view what) {
  std::unique_lock lock(mutex_);
  auto fits = [&] { return held_ + bytes <= capacity_; };
  // Room alone is not enough: without the empty queue a small newcomer would overtake a waiter.
  if (waiting_.empty() && fits()) {
    held_ += bytes;
    return;
  }
  auto me = waiting_.insert(waiting_.end(), bytes);
  // The condition is tested once more at the deadline, so room that is there by then is still
  // granted.
  bool granted = changed_.wait_until(lock, deadline, [&] { return waiting_.begin() == me && fits(); });
  waiting_.erase(me);
  // Whoever is first now may fit: after a grant the room left, after a give-up the turn.
  changed_.notify_all();
  if (!granted) throw Refused(fmt::format("memory budget: no room for {} bytes of {} in time", bytes, what));
  held_ += bytes;
}

std::uint64_t Budget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void Budget::giveBack(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  // Wakes all of them, since a single wake-up might reach a waiter that is not first and be lost.
  changed_.notify_all();
}

Budget& process() {
  static Budget budget(kProcessBudget);
  return budget;
}

}  // namespace platform::budget
