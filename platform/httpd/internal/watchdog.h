// Internal to the server: time-outs for sockets used with blocking calls, and the count of open
// connections. A socket whose deadline passes is shut down, which ends whatever blocking read
// or write runs on it. Arming and disarming take no lock; a sweeper thread looks at the
// deadlines of the unparked slots a few times a second, so deadlines are coarse (within
// `tick`). Parked slots (idle connections waiting in the reactor, which times them itself) are
// kept on lists of their own that the sweep never walks: thousands of idle connections cost a
// busy server nothing per tick.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::httpd::internal {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // One watched socket, owned by its connection: add()ed before use; unwatch()ed before the
  // socket is closed; then leave() is the connection's last touch of the watchdog.
  struct Slot {
    int fd = -1;
    std::atomic<std::int64_t> deadline{0};   // Clock ticks since its epoch; 0: none
    std::atomic<std::int64_t> idleSince{0};  // when it last began to wait for a request
    std::atomic<bool> busy{false};           // a request is being read, answered or parked
    // The shard's list it is on, under the shard's lock.
    unsigned shard = 0;
    Slot* prev = nullptr;
    Slot* next = nullptr;
    bool watched = false;
    bool parked = false;
  };

  explicit Watchdog(std::chrono::milliseconds tick = std::chrono::milliseconds(100));
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts watching `slot`; false once closeAll() ran (the caller then closes its socket).
  bool add(Slot& slot);
  // Stops watching `slot`: afterwards its socket is never touched again.
  void unwatch(Slot& slot);
  // Takes `slot` out of the sweep while its owner times it (its deadline is then not kept
  // here); drain(), closeAll() and eviction still reach it. unpark() puts it back.
  void park(Slot& slot) { setParked(slot, true); }
  void unpark(Slot& slot) { setParked(slot, false); }
  // A connection has ended (its slot unwatched, its socket closed); after this the caller must
  // not touch the watchdog.
  void leave();
  // Shuts the slot's socket down at `deadline` unless armed anew or disarmed first.
  static void arm(Slot& slot, Clock::time_point deadline);
  static void disarm(Slot& slot) { slot.deadline.store(0, std::memory_order_relaxed); }
  // Marks `slot` as waiting for its next request; false while draining (the caller then ends
  // the connection).
  bool idle(Slot& slot);
  // Marks `slot` as reading, answering or parking a request, which draining lets finish.
  static void busy(Slot& slot) { slot.busy.store(true, std::memory_order_relaxed); }
  // From now on connections end after their current request: idle ones are shut down at once.
  void drain();
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  // Shuts every watched socket down and refuses further slots.
  void closeAll();
  // The number of slots added and not yet left.
  std::size_t size() const { return count_.load(std::memory_order_relaxed); }
  // The number of watched slots that wait for their next request (on a thread or parked).
  std::size_t idleCount();
  // Blocks until fewer than `limit` slots are open, or drain() or closeAll() ran; while at
  // the limit and `clientWaiting` (polled every 100 ms) says a new client waits, it shuts down
  // the connection idle the longest to make room.
  void waitBelow(std::size_t limit, const std::function<bool()>& clientWaiting);
  // Shuts down the connection idle the longest; false when none is idle.
  bool evictIdle();
  // Blocks until no slot is open.
  void waitEmpty();
  // Blocks until no slot is open or `timeout` passed; true when none is left.
  bool waitEmptyFor(std::chrono::milliseconds timeout);

 private:
  static constexpr unsigned kShards = 16;
  struct Shard {
    std::mutex mutex;
    Slot* swept = nullptr;   // the unparked slots
    Slot* parked = nullptr;  // the parked ones
    Slot*& head(const Slot& slot) { return slot.parked ? parked : swept; }
  };

  // On or off the list of its kind, under the shard's lock.
  static void link(Shard& shard, Slot& slot);
  static void unlink(Shard& shard, Slot& slot);
  // Moves a watched slot to the list of `parked`.
  void setParked(Slot& slot, bool parked);
  // Calls `visit` with every slot of `shard` under its lock; of every shard, one at a time.
  template <typename Visit>
  static void forEachIn(Shard& shard, Visit visit);
  template <typename Visit>
  void forEachSlot(Visit visit);
  void run();
  static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  const std::chrono::milliseconds tick_;
  Shard shards_[kShards];
  std::atomic<unsigned> nextShard_{0};
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;             // for the two condition variables
  std::condition_variable changed_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace platform::httpd::internal
