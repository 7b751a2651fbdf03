#include "platform/httpd/internal/watchdog.h"

#include <sys/socket.h>

namespace platform::httpd::internal {

Watchdog::Watchdog(std::chrono::milliseconds tick) : tick_(tick), thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Watchdog::link(Shard& shard, Slot& slot) {
  Slot*& head = shard.head(slot);
  slot.prev = nullptr;
  slot.next = head;
  if (head) head->prev = &slot;
  head = &slot;
}

void Watchdog::unlink(Shard& shard, Slot& slot) {
  if (slot.prev) {
    slot.prev->next = slot.next;
  } else {
    shard.head(slot) = slot.next;
  }
  if (slot.next) slot.next->prev = slot.prev;
  slot.prev = slot.next = nullptr;
}

template <typename Visit>
void Watchdog::forEachIn(Shard& shard, Visit visit) {
  std::lock_guard lock(shard.mutex);
  for (Slot* head : {shard.swept, shard.parked}) {
    for (Slot* slot = head; slot; slot = slot->next) visit(*slot);
  }
}

template <typename Visit>
void Watchdog::forEachSlot(Visit visit) {
  for (Shard& shard : shards_) forEachIn(shard, visit);
}

bool Watchdog::add(Slot& slot) {
  if (closed_.load()) return false;
  slot.shard = nextShard_.fetch_add(1, std::memory_order_relaxed) % kShards;
  slot.idleSince.store(ticks(Clock::now()), std::memory_order_relaxed);
  Shard& shard = shards_[slot.shard];
  {
    std::lock_guard lock(shard.mutex);
    slot.parked = false;
    link(shard, slot);
    slot.watched = true;
  }
  count_.fetch_add(1);
  // closeAll() may have walked this shard just before the slot joined it.
  if (closed_.load()) ::shutdown(slot.fd, SHUT_RDWR);
  return true;
}

void Watchdog::unwatch(Slot& slot) {
  Shard& shard = shards_[slot.shard];
  std::lock_guard lock(shard.mutex);
  if (!slot.watched) return;
  unlink(shard, slot);
  slot.watched = false;
}

void Watchdog::setParked(Slot& slot, bool parked) {
  Shard& shard = shards_[slot.shard];
  std::lock_guard lock(shard.mutex);
  if (!slot.watched || slot.parked == parked) return;
  unlink(shard, slot);
  slot.parked = parked;
  link(shard, slot);
}

void Watchdog::leave() {
  // Always under the lock: a waiter tests the count under it, so the drop cannot fall between
  // its test and its wait (a wake-up lost there held a stopping server for ever); and a waiter
  // that sees no slot left may destroy the watchdog, which this call must not touch once the
  // lock is released.
  std::lock_guard lock(mutex_);
  count_.fetch_sub(1);
  changed_.notify_all();
}

void Watchdog::arm(Slot& slot, Clock::time_point deadline) {
  std::int64_t at = ticks(deadline);
  slot.deadline.store(at == 0 ? 1 : at, std::memory_order_relaxed);
}

bool Watchdog::idle(Slot& slot) {
  slot.idleSince.store(ticks(Clock::now()), std::memory_order_relaxed);
  slot.busy.store(false, std::memory_order_seq_cst);
  // Checked after the mark, so that a drain() running now either sees the slot idle or is
  // seen here.
  return !draining_.load(std::memory_order_seq_cst);
}

void Watchdog::drain() {
  draining_.store(true, std::memory_order_seq_cst);
  forEachSlot([](Slot& slot) {
    if (!slot.busy.load(std::memory_order_seq_cst)) ::shutdown(slot.fd, SHUT_RDWR);
  });
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void Watchdog::closeAll() {
  closed_.store(true);
  forEachSlot([](Slot& slot) { ::shutdown(slot.fd, SHUT_RDWR); });
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

std::size_t Watchdog::idleCount() {
  std::size_t idle = 0;
  forEachSlot([&](Slot& slot) {
    if (!slot.busy.load(std::memory_order_relaxed)) ++idle;
  });
  return idle;
}

bool Watchdog::evictIdle() {
  Slot* oldest = nullptr;
  std::int64_t oldestSince = 0;
  unsigned oldestShard = 0;
  forEachSlot([&](Slot& slot) {
    if (slot.busy.load(std::memory_order_relaxed)) return;
    std::int64_t since = slot.idleSince.load(std::memory_order_relaxed);
    if (!oldest || since < oldestSince) {
      oldest = &slot;
      oldestSince = since;
      oldestShard = slot.shard;
    }
  });
  if (!oldest) return false;
  // Found again under its shard's lock, still idle: it may have left or begun a request
  // meanwhile, and its memory is only known to be alive while it is on a list.
  bool evicted = false;
  forEachIn(shards_[oldestShard], [&](Slot& slot) {
    if (&slot != oldest || evicted || slot.busy.load(std::memory_order_relaxed)) return;
    slot.busy.store(true, std::memory_order_relaxed);  // evicted once
    ::shutdown(slot.fd, SHUT_RDWR);
    evicted = true;
  });
  return evicted;
}

void Watchdog::waitBelow(std::size_t limit, const std::function<bool()>& clientWaiting) {
  std::unique_lock lock(mutex_);
  auto roomOrEnd = [&] { return closed_.load() || draining_.load() || count_.load() < limit; };
  while (!roomOrEnd()) {
    lock.unlock();
    if (clientWaiting()) evictIdle();
    lock.lock();
    // An evicted connection leaves within moments; else look again for a waiting client.
    changed_.wait_for(lock, std::chrono::milliseconds(100), roomOrEnd);
  }
}

void Watchdog::waitEmpty() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return count_.load() == 0; });
}

bool Watchdog::waitEmptyFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return count_.load() == 0; });
}

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    wake_.wait_for(lock, tick_, [&] { return quit_; });
    if (quit_) break;
    lock.unlock();
    std::int64_t now = ticks(Clock::now());
    for (Shard& shard : shards_) {
      std::lock_guard shardLock(shard.mutex);
      for (Slot* slot = shard.swept; slot; slot = slot->next) {
        std::int64_t deadline = slot->deadline.load(std::memory_order_relaxed);
        if (deadline == 0 || deadline > now) continue;
        // Armed anew meanwhile: the new deadline stands.
        if (!slot->deadline.compare_exchange_strong(deadline, 0, std::memory_order_relaxed)) continue;
        // Shutting down wakes the blocked read or write with an error; the owner closes the
        // socket, after unwatch(), which this lock orders after this call.
        ::shutdown(slot->fd, SHUT_RDWR);
      }
    }
    lock.lock();
  }
}

}  // namespace platform::httpd::internal
