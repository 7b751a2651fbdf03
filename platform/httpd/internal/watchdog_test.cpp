#include "platform/httpd/internal/watchdog.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace platform::httpd::internal {
namespace {

using namespace std::chrono_literals;

// A connected pair of stream sockets: `near` is what the watchdog watches, `far` the peer.
struct SocketPair {
  SocketPair() {
    std::array<int, 2> fds{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) throw std::runtime_error("socketpair");
    near = fds[0];
    far = fds[1];
  }
  ~SocketPair() {
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
  }
  // True once `near` was shut down: its peer reads the end of the stream.
  bool shutDownWithin(std::chrono::milliseconds limit) const {
    pollfd p{far, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    return ::recv(far, &c, 1, MSG_DONTWAIT) == 0;
  }
  // True while `near` is usable both ways.
  bool intact() const {
    char c = 'x';
    if (::send(near, &c, 1, MSG_NOSIGNAL) != 1) return false;
    if (::recv(far, &c, 1, 0) != 1) return false;
    if (::send(far, &c, 1, MSG_NOSIGNAL) != 1) return false;
    return ::recv(near, &c, 1, 0) == 1;
  }
  int near = -1;
  int far = -1;
};

// Waits until the watchdog has swept at least once after the call: a slot armed to have
// expired already is shut down by the first sweep that sees it.
void waitForASweep(Watchdog& watchdog) {
  SocketPair marker;
  Watchdog::Slot slot;
  slot.fd = marker.near;
  ASSERT_TRUE(watchdog.add(slot));
  Watchdog::arm(slot, Watchdog::Clock::now() - 1s);
  EXPECT_TRUE(marker.shutDownWithin(20s)) << "the sweeper never ran";
  watchdog.unwatch(slot);
  watchdog.leave();
}

TEST(Watchdog, AnExpiredDeadlineShutsTheSocketDownAndADisarmedOneDoesNot) {
  Watchdog watchdog(5ms);
  SocketPair expired, disarmed, rearmed;
  Watchdog::Slot slots[3];
  SocketPair* pairs[3] = {&expired, &disarmed, &rearmed};
  for (int i = 0; i < 3; ++i) {
    slots[i].fd = pairs[i]->near;
    ASSERT_TRUE(watchdog.add(slots[i]));
  }
  Watchdog::arm(slots[1], Watchdog::Clock::now() + 1h);
  Watchdog::disarm(slots[1]);
  Watchdog::arm(slots[2], Watchdog::Clock::now() + 1h);
  Watchdog::arm(slots[0], Watchdog::Clock::now() - 1ms);
  EXPECT_TRUE(expired.shutDownWithin(20s));
  waitForASweep(watchdog);
  EXPECT_TRUE(disarmed.intact());
  EXPECT_TRUE(rearmed.intact());
  for (auto& slot : slots) {
    watchdog.unwatch(slot);
    watchdog.leave();
  }
  EXPECT_EQ(watchdog.size(), 0u);
}

// A connection ends just as its deadline passes, and a new connection gets the descriptor
// number it had: the old deadline must never shut the new connection down.
TEST(Watchdog, ADeadlineNeverReachesTheNextHolderOfItsDescriptorNumber) {
  Watchdog watchdog(1ms);
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<SocketPair>> successors;
  for (int round = 0; round < kRounds; ++round) {
    auto old = std::make_unique<SocketPair>();
    const int number = old->near;
    Watchdog::Slot slot;
    slot.fd = number;
    ASSERT_TRUE(watchdog.add(slot));
    Watchdog::arm(slot, Watchdog::Clock::now());  // due at the next sweep, which races the close
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 150));
    watchdog.unwatch(slot);
    ::close(old->near);
    old->near = -1;
    // The next connection takes the number over while the old slot's deadline is long due.
    auto next = std::make_unique<SocketPair>();
    if (next->near != number) {
      ASSERT_EQ(::dup2(next->near, number), number);
      ::close(next->near);
      next->near = number;
    }
    watchdog.leave();
    successors.push_back(std::move(next));
    // The number stays taken by `next`, so the following round gets another one.
  }
  waitForASweep(watchdog);
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_TRUE(successors[round]->intact()) << "round " << round << ": descriptor " << successors[round]->near;
  }
}

TEST(Watchdog, DrainShutsIdleSlotsDownAndLetsBusyOnesFinish) {
  Watchdog watchdog(5ms);
  SocketPair idle, busy;
  Watchdog::Slot idleSlot, busySlot;
  idleSlot.fd = idle.near;
  busySlot.fd = busy.near;
  ASSERT_TRUE(watchdog.add(idleSlot));
  ASSERT_TRUE(watchdog.add(busySlot));
  ASSERT_TRUE(watchdog.idle(idleSlot));
  Watchdog::busy(busySlot);
  watchdog.drain();
  EXPECT_TRUE(idle.shutDownWithin(20s));
  EXPECT_TRUE(busy.intact());
  EXPECT_FALSE(watchdog.idle(busySlot)) << "a drained slot ends after its request";
  for (auto* slot : {&idleSlot, &busySlot}) {
    watchdog.unwatch(*slot);
    watchdog.leave();
  }
  EXPECT_TRUE(watchdog.waitEmptyFor(20s));
}

TEST(Watchdog, TheSweepPassesParkedSlotsByAndEverythingElseStillReachesThem) {
  Watchdog watchdog(1ms);
  SocketPair parked, unparked, drained;
  Watchdog::Slot parkedSlot, unparkedSlot, drainedSlot;
  parkedSlot.fd = parked.near;
  unparkedSlot.fd = unparked.near;
  drainedSlot.fd = drained.near;
  for (auto* slot : {&parkedSlot, &unparkedSlot, &drainedSlot}) {
    ASSERT_TRUE(watchdog.add(*slot));
    watchdog.park(*slot);
    Watchdog::arm(*slot, Watchdog::Clock::now() - 1s);
  }
  watchdog.unpark(unparkedSlot);
  EXPECT_TRUE(unparked.shutDownWithin(20s)) << "an unparked slot is swept again";
  waitForASweep(watchdog);
  EXPECT_TRUE(parked.intact()) << "its owner times a parked slot";

  ASSERT_TRUE(watchdog.idle(drainedSlot));
  Watchdog::busy(parkedSlot);
  watchdog.drain();
  EXPECT_TRUE(drained.shutDownWithin(20s)) << "a drain reaches an idle parked slot";
  EXPECT_TRUE(parked.intact()) << "and lets a busy one finish";
  watchdog.closeAll();
  EXPECT_TRUE(parked.shutDownWithin(20s)) << "closeAll reaches every parked slot";
  for (auto* slot : {&parkedSlot, &unparkedSlot, &drainedSlot}) {
    watchdog.unwatch(*slot);
    watchdog.leave();
  }
  EXPECT_EQ(watchdog.size(), 0u);
}

// The last connection leaving at the moment a stop begins to wait for it: the wait ends every
// time. (A wake-up lost there held a stopping server for ever.)
TEST(Watchdog, AWaitForNoConnectionsEndsWhenTheLastLeavesAsItBegins) {
  for (int round = 0; round < 3000; ++round) {
    Watchdog watchdog(1h);
    Watchdog::Slot slot;
    slot.fd = -1;
    ASSERT_TRUE(watchdog.add(slot));
    std::promise<void> started;
    std::thread leaver([&] {
      started.get_future().wait();
      watchdog.unwatch(slot);
      watchdog.leave();
    });
    auto waited = std::async(std::launch::async, [&] {
      started.set_value();
      if (round % 2 == 0) {
        watchdog.waitEmpty();
      } else {
        EXPECT_TRUE(watchdog.waitEmptyFor(1h)) << round;
      }
    });
    if (waited.wait_for(10s) != std::future_status::ready) {
      // The waiter cannot be woken any more, nor the watchdog destroyed under it.
      std::fprintf(stderr, "round %d: the wait did not end after the last connection left\n", round);
      std::_Exit(1);
    }
    leaver.join();
  }
}

}  // namespace
}  // namespace platform::httpd::internal
