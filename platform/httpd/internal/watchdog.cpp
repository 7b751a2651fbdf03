#include "platform/httpd/internal/watchdog.h"

#include <sys/socket.h>

namespace platform::httpd::internal {

Watchdog::Watchdog() : thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Watchdog::add(Slot& slot) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  slots_.insert(&slot);
  return true;
}

void Watchdog::remove(Slot& slot) {
  std::lock_guard lock(mutex_);
  disarmLocked(slot);
  slots_.erase(&slot);
  // Notified under the lock: a waiter that sees no slot left may destroy the watchdog, and
  // this call must not touch it after the lock is released.
  changed_.notify_all();
}

void Watchdog::arm(Slot& slot, Clock::time_point deadline) {
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    disarmLocked(slot);
    slot.deadline = deadline;
    slot.armed = true;
    auto it = deadlines_.emplace(deadline, &slot).first;
    earliest = it == deadlines_.begin();
  }
  if (earliest) wake_.notify_one();
}

bool Watchdog::idle(Slot& slot) {
  std::lock_guard lock(mutex_);
  slot.busy = false;
  return !draining_;
}

void Watchdog::busy(Slot& slot) {
  std::lock_guard lock(mutex_);
  slot.busy = true;
}

void Watchdog::drain() {
  std::lock_guard lock(mutex_);
  draining_ = true;
  for (Slot* slot : slots_) {
    if (!slot->busy) ::shutdown(slot->fd, SHUT_RDWR);
  }
  changed_.notify_all();
}

bool Watchdog::draining() {
  std::lock_guard lock(mutex_);
  return draining_;
}

void Watchdog::closeAll() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Slot* slot : slots_) ::shutdown(slot->fd, SHUT_RDWR);
    changed_.notify_all();
  }
}

std::size_t Watchdog::size() {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void Watchdog::waitBelow(std::size_t limit) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || draining_ || slots_.size() < limit; });
}

void Watchdog::waitEmpty() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slots_.empty(); });
}

bool Watchdog::waitEmptyFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return slots_.empty(); });
}

void Watchdog::disarmLocked(Slot& slot) {
  if (!slot.armed) return;
  deadlines_.erase({slot.deadline, &slot});
  slot.armed = false;
}

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (deadlines_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto [deadline, slot] = *deadlines_.begin();
    if (Clock::now() < deadline) {
      wake_.wait_until(lock, deadline);
      continue;
    }
    deadlines_.erase(deadlines_.begin());
    slot->armed = false;
    // Shutting down wakes the blocked read or write with an error; the owner closes the socket.
    ::shutdown(slot->fd, SHUT_RDWR);
  }
}

}  // namespace platform::httpd::internal
