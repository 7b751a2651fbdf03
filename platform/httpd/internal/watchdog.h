// Internal to the server: time-outs for sockets used with blocking calls. A socket whose
// deadline passes is shut down, which ends whatever blocking read or write runs on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace platform::httpd::internal {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // One watched socket. Owned by its connection; add()ed before use, remove()d before the
  // socket is closed.
  struct Slot {
    int fd = -1;
    Clock::time_point deadline{};
    bool armed = false;
    bool busy = false;  // a request is being read or answered
  };

  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts watching `slot`; false once closeAll() ran (the caller then closes its socket).
  bool add(Slot& slot);
  // Stops watching `slot`; afterwards its socket is never touched again.
  void remove(Slot& slot);
  // Shuts the slot's socket down at `deadline` unless armed anew or removed first.
  void arm(Slot& slot, Clock::time_point deadline);
  // Marks `slot` as waiting for its next request; false while draining (the caller then ends
  // the connection).
  bool idle(Slot& slot);
  // Marks `slot` as reading or answering a request, which draining lets finish.
  void busy(Slot& slot);
  // From now on connections end after their current request: idle ones are shut down at once.
  void drain();
  bool draining();
  // Shuts every watched socket down and refuses further slots.
  void closeAll();
  // The number of watched slots.
  std::size_t size();
  // Blocks until fewer than `limit` slots are watched, or drain() or closeAll() ran.
  void waitBelow(std::size_t limit);
  // Blocks until no slot is watched.
  void waitEmpty();
  // Blocks until no slot is watched or `timeout` passed; true when none is left.
  bool waitEmptyFor(std::chrono::milliseconds timeout);

 private:
  void run();
  void disarmLocked(Slot& slot);

  std::mutex mutex_;
  std::condition_variable wake_;     // the deadline thread: an earlier deadline or the end
  std::condition_variable changed_;  // waiters on the number of slots
  std::set<std::pair<Clock::time_point, Slot*>> deadlines_;
  std::set<Slot*> slots_;
  bool closed_ = false;
  bool draining_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace platform::httpd::internal
