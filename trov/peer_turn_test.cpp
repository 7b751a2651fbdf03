// The peer turns against the private server: a scheduler call from a thread with a transaction
// open goes out only with a turn, whichever peer the turn was taken for, and the object store
// and the schedulers draw on one bound of turns.
#include "trov/peer_turn.h"

#include "trov/devices/a2s.h"
#include "trov/peer_turn_test_support.h"
#include "trov/store.h"

#include "kestlib/scheduler.h"
#include "platform/stack/stack.h"
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "tests/fakes/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;

class PeerTurns : public ::testing::Test {
 protected:
  // The service's pool is the test database's; no table of the service is needed.
  static void SetUpTestSuite() { trov::db = &rowkit::testing::database().pool(); }
};

// What a call raised: "" when nothing.
std::string raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(PeerTurns, ASchedulerCallInsideATransactionGoesOutOnlyWithATurn) {
  trov::fakes::FakeScheduler sched;
  struct Call {
    const char* name;
    std::function<void()> send;
  };
  const Call calls[] = {
      {"a scheduler call", [&] { kestlib::callScheduler(sched.addr(), {.path = {"api", "auth"}, .query = {{"t", "x"}}}); }},
      {"a device number", [&] { trov::a2s::setDeviceNumber(sched.addr(), "x", "A:farm", 7, "n-7"); }},
  };
  struct Case {
    const char* name;
    // Runs the call as the case's work does.
    std::function<void(const std::function<void()>& send)> around;
    bool refused;
  };
  const Case cases[] = {
      {"outside a transaction", [](const auto& send) { send(); }, false},
      {"inside a transaction without a turn",
       [](const auto& send) {
         auto [tx, finish] = rowkit::Begin(*trov::db);
         send();
         finish();
       },
       true},
      {"inside a transaction with a scheduler's turn",
       [](const auto& send) {
         auto [turn, tx, finish] = trov::BeginWithPeer(trov::Peer::Scheduler);
         send();
         finish();
       },
       false},
      {"inside a transaction with the object store's turn",
       [](const auto& send) {
         auto [turn, tx, finish] = trov::BeginWithPeer(trov::Peer::ObjectStore);
         send();
         finish();
       },
       false},
  };
  for (const Call& call : calls) {
    for (const Case& c : cases) {
      sched.clearRequests();
      const std::string error = raised([&] { c.around(call.send); });
      if (c.refused) {
        EXPECT_EQ(error, "scheduler used inside a transaction without its turn") << call.name << ", " << c.name;
        EXPECT_TRUE(sched.requests().empty()) << call.name << ", " << c.name << ": sent while holding a connection";
      } else {
        EXPECT_EQ(error, "") << call.name << ", " << c.name;
        EXPECT_EQ(sched.requests().size(), 1u) << call.name << ", " << c.name;
      }
      EXPECT_EQ(rowkit::openTransactions(), 0) << call.name << ", " << c.name;
    }
  }

  // Nor may such a thread wait for a turn: the wait would hold its connection.
  auto [tx, finish] = rowkit::Begin(*trov::db);
  EXPECT_THROW({ trov::PeerTurn turn(trov::Peer::Scheduler); }, platform::stack::TracedError);
  EXPECT_THROW(trov::BeginWithPeer(trov::Peer::Scheduler), platform::stack::TracedError);
  finish();
}

TEST_F(PeerTurns, TheObjectStoreAndTheSchedulersShareOneBound) {
  // The object store holds one turn on this thread, the schedulers every other.
  trov::PeerTurn mine(trov::Peer::ObjectStore);
  trov_test::HeldPeerTurns others(trov::kPeerTurns - 1, trov::Peer::Scheduler);

  // Takers of either peer wait; the holder's own thread takes a turn for the other peer at once.
  auto scheduler = std::async(std::launch::async, [] { trov::PeerTurn turn(trov::Peer::Scheduler); });
  trov_test::untilPeerTurnsWaiting(1);
  auto store = std::async(std::launch::async, [] { trov::PeerTurn turn(trov::Peer::ObjectStore); });
  trov_test::untilPeerTurnsWaiting(2);
  { trov::PeerTurn nested(trov::Peer::Scheduler); }
  EXPECT_EQ(trov::peerTurnsWaiting(), 2) << "a nested turn gave the thread's turn back";
  EXPECT_EQ(scheduler.wait_for(0s), std::future_status::timeout);

  // One turn given back serves both waiters, one after the other.
  others.releaseOne();
  EXPECT_EQ(scheduler.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(store.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(trov::peerTurnsWaiting(), 0);
}

}  // namespace
