/*
 * Exercises the budget with real threads and short waits. Most tests fill a small budget, start a
 * second reservation through std::async, check with a timed wait that it blocks, then free room
 * and read the result. A Budget is declared before the reservations and futures that use it, so it
 * is destroyed after them. Deadlines of some seconds only bound a failing run, while those in
 * milliseconds are meant to pass.
 */
#include "platform/budget/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace platform::budget {
namespace {

using namespace std::chrono_literals;

Clock::time_point in(std::chrono::milliseconds d) { return Clock::now() + d; }

// Waits until `condition` holds; fails the test after five seconds instead of hanging.
template <class Condition>
bool eventually(Condition condition) {
  auto until = Clock::now() + 5s;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Gives the text of the refusal, or "(granted)". The reservation is a discarded temporary, so
// granted bytes are given back before the function returns.
std::string refusal(Budget& budget, std::uint64_t bytes, Clock::time_point deadline) {
  try {
    budget.reserve(bytes, deadline, "a test reply");
  } catch (const Refused& e) {
    return e.what();
  }
  return "(granted)";
}

TEST(Budget, GrantsWhatFitsAndTakesItBackWhenTheReservationGoes) {
  Budget budget(100);
  {
    Reservation a = budget.reserve(60, in(1s));
    Reservation b = budget.reserve(40, in(1s));
    EXPECT_EQ(budget.held(), 100u);
    // `a` is empty after the move, so its destructor at the end of the block must not give the 60
    // bytes back a second time.
    Reservation moved = std::move(a);
    EXPECT_EQ(moved.bytes(), 60u);
    EXPECT_EQ(budget.held(), 100u) << "a move holds the same bytes";
    b.release();
    EXPECT_EQ(budget.held(), 60u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(Budget, RefusesMoreThanTheWholeBudgetAtOnceAndAWaitPastItsDeadline) {
  Budget budget(100);
  auto start = Clock::now();
  EXPECT_EQ(refusal(budget, 101, in(60s)), "memory budget: a test reply needs 101 bytes, more than the budget of 100");
  // The bound is far below the 60 s deadline and far above any scheduling delay, so it tells a
  // refusal at once from a wait.
  EXPECT_LT(Clock::now() - start, 30s) << "refused without waiting for the deadline";

  Reservation held = budget.reserve(80, in(1s));
  // 80 held and 30 asked make 110, over the 100, and nobody gives room back within the 20 ms.
  EXPECT_EQ(refusal(budget, 30, in(20ms)), "memory budget: no room for 30 bytes of a test reply in time");
  EXPECT_EQ(budget.held(), 80u) << "a refused wait holds nothing";
  EXPECT_EQ(budget.reserve(20, in(1s)).bytes(), 20u) << "what still fits is granted";
}

TEST(Budget, AWaiterGetsTheRoomOthersGiveBack) {
  Budget budget(100);
  Reservation first = budget.reserve(70, in(1s));
  // The reservation is a temporary that dies inside the task, before the future is ready. That is
  // why held() can be checked for 0 right after get().
  auto waiter = std::async(std::launch::async, [&] { return budget.reserve(50, in(10s)).bytes(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "it waits while the room is held";
  first.release();
  EXPECT_EQ(waiter.get(), 50u);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(Budget, AnErrorUnwindingTheHolderGivesTheRoomBack) {
  Budget budget(100);
  try {
    // The whole budget is taken, so the reservation of 100 after the catch succeeds only if
    // unwinding gave back every byte.
    Reservation held = budget.reserve(100, in(1s));
    throw std::runtime_error("the peer's reply is malformed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.reserve(100, in(1s)).bytes(), 100u);
}

TEST(Budget, ALargeWaiterIsNotPassedBySmallOnesThatCameLater) {
  Budget budget(100);
  Reservation held = budget.reserve(60, in(1s));
  std::atomic<int> order{0};
  std::atomic<int> largeAt{-1}, smallAt{-1};
  auto large = std::async(std::launch::async, [&] {
    Reservation r = budget.reserve(90, in(10s));
    // The number is drawn while the 90 bytes are still held. The small one cannot be granted
    // beside them (90 + 30 is over 100), so the order of the two numbers does not depend on thread
    // scheduling.
    largeAt = order++;
  });
  ASSERT_TRUE(eventually([&] { return budget.held() == 60u && large.wait_for(0ms) == std::future_status::timeout; }));
  std::this_thread::sleep_for(20ms);  // the large one is queued first
  auto small = std::async(std::launch::async, [&] {
    Reservation r = budget.reserve(30, in(10s));  // fits beside the 60 held, but comes second
    smallAt = order++;
  });
  EXPECT_EQ(small.wait_for(50ms), std::future_status::timeout) << "the small one waits its turn";
  // Frees the 60 bytes the large waiter lacks: 60 + 90 did not fit, 0 + 90 does.
  held.release();
  large.get();
  small.get();
  EXPECT_EQ(largeAt.load(), 0);
  EXPECT_EQ(smallAt.load(), 1);
}

TEST(Budget, AWaiterThatGivesUpLetsTheNextOneThrough) {
  Budget budget(100);
  Reservation held = budget.reserve(50, in(1s));
  // 100 bytes cannot fit while 50 are held, so this waiter blocks the queue until its own
  // deadline.
  auto giveUp = std::async(std::launch::async, [&] { return refusal(budget, 100, in(100ms)); });
  // Gives the first waiter time to join the queue, well within its 100 ms.
  std::this_thread::sleep_for(20ms);
  // 50 beside the 50 held would fit at once, so what delays it is its place in the queue. `held`
  // is kept to the end, which leaves the first waiter's departure as the event that lets it
  // through.
  auto next = std::async(std::launch::async, [&] { return budget.reserve(50, in(10s)).bytes(); });
  EXPECT_EQ(giveUp.get(), "memory budget: no room for 100 bytes of a test reply in time");
  EXPECT_EQ(next.get(), 50u) << "the turn passed on when the first waiter left";
}

TEST(Budget, AReservationGrowsWhenThereIsRoomAndShrinksAtOnce) {
  Budget budget(100);
  // A reservation of 0 bytes still points at its budget, which is what lets resize() grow it
  // later.
  Reservation growing = budget.reserve(0, in(1s), "a body");
  growing.resize(40, in(1s), "a body");
  EXPECT_EQ(budget.held(), 40u);
  Reservation other = budget.reserve(50, in(1s));
  // 40 + 50 are held and the growth asks for 40 more, 130 in all.
  auto grown = std::async(std::launch::async, [&] { growing.resize(80, in(10s), "a body"); });
  EXPECT_EQ(grown.wait_for(50ms), std::future_status::timeout) << "growing past the room waits";
  // Shrinking from 50 to 20 gives back 30, which leaves 60 held and exactly the 40 the growth
  // waits for.
  other.resize(20, in(1s));
  grown.get();
  EXPECT_EQ(growing.bytes(), 80u);
  EXPECT_EQ(budget.held(), 100u);

  try {
    growing.resize(90, in(20ms), "a body");
    ADD_FAILURE() << "no room came, yet it grew";
  } catch (const Refused& e) {
    // The text names the 10 bytes missing between 80 and 90, not the new size.
    EXPECT_STREQ(e.what(), "memory budget: no room for 10 bytes of a body in time");
  }
  EXPECT_EQ(growing.bytes(), 80u) << "a refused growth keeps what it held";
  EXPECT_THROW(growing.resize(101, in(60s)), Refused);
  // Gives back 70 of the 80, leaving 10 here and 20 in `other`.
  growing.resize(10, in(1s));
  EXPECT_EQ(budget.held(), 30u);
  growing.release();
  EXPECT_EQ(budget.held(), 20u);
  EXPECT_THROW(growing.resize(5, in(1s)), Refused) << "a released reservation holds no budget";
}

TEST(Budget, ManyHoldersNeverPassTheCapacity) {
  Budget budget(1000);
  std::atomic<std::uint64_t> inUse{0};
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 300; ++round) {
        // Sizes run from 100 to 499 in a fixed pattern, so the eight threads together often ask
        // for more than the 1000 there are.
        std::uint64_t bytes = 100 + static_cast<std::uint64_t>((t * 37 + round * 11) % 400);
        Reservation r = budget.reserve(bytes, in(10s));
        // fetch_add returns the sum before the addition, hence the second `+ bytes`. inUse is
        // raised after the grant and lowered before `r` is destroyed, so it cannot exceed what the
        // budget has granted.
        if (inUse.fetch_add(bytes) + bytes > 1000) passed = true;
        inUse.fetch_sub(bytes);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(budget.held(), 0u);
}

TEST(Budget, TheProcessBudgetIsOneGibibyte) {
  EXPECT_EQ(process().capacity(), std::uint64_t{1} << 30);
  EXPECT_EQ(&process(), &process());
}

}  // namespace
}  // namespace platform::budget
