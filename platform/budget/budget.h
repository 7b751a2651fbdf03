// A memory budget shared by work whose cost grows with what a peer or a client sends: a request
// reserves the bytes it will hold before it holds them, and waits while others hold the room.
//
//   auto held = platform::budget::process().reserve(4 * body.size(), deadline);
//   ... build the reply ...           // `held` gives the room back when it goes, raise or not
#pragma once

#include "platform/stack/stack.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>

namespace platform::budget {

using Clock = std::chrono::steady_clock;

// A reservation that cannot be granted: larger than the whole budget, or no room came before
// the deadline.
class Refused : public platform::stack::TracedError {
 public:
  using platform::stack::TracedError::TracedError;
};

class Budget;

// Bytes held against a budget; given back when the reservation is destroyed or released.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  std::uint64_t bytes() const { return bytes_; }
  // Makes the reservation hold `bytes`: more waits for the room in turn like Budget::reserve
  // and raises Refused like it (holding what it held before); less gives the rest back at
  // once. A reservation that holds no budget (default-made or released) raises Refused.
  void resize(std::uint64_t bytes, Clock::time_point deadline, std::string_view what = "a request");
  // Gives the bytes back now; the reservation then holds nothing.
  void release();

 private:
  friend class Budget;
  Reservation(Budget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  Budget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

class Budget {
 public:
  explicit Budget(std::uint64_t capacity) : capacity_(capacity) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Holds `bytes` of the budget, waiting until they fit beside what others hold. Waiters are
  // served in the order they came, so that a large reservation is not passed for ever by small
  // ones. Raises Refused at once when `bytes` exceeds the whole budget ("memory budget: <what>
  // needs <n> bytes, more than the budget of <capacity>"), and when `deadline` passes first
  // ("memory budget: no room for <n> bytes of <what> in time"); `what` names the work in the
  // error text.
  Reservation reserve(std::uint64_t bytes, Clock::time_point deadline, std::string_view what = "a request");

  std::uint64_t capacity() const { return capacity_; }
  // The bytes held now.
  std::uint64_t held() const;

 private:
  friend class Reservation;
  void take(std::uint64_t bytes, Clock::time_point deadline, std::string_view what);
  void giveBack(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ = 0;
  std::list<std::uint64_t> waiting_;  // the bytes each waiter asks for, first come first
};

// The budget of the process: 1 GiB, shared by relayed scheduler replies and workbooks being read
// (request bodies have a budget of their own).
inline constexpr std::uint64_t kProcessBudget = std::uint64_t{1} << 30;
Budget& process();

}  // namespace platform::budget
