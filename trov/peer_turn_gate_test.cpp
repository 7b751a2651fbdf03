// The peer turns' gate: its order, bound and nesting; and the object store's turns: the
// refusal of a turn or an object-store call inside a transaction that holds none, against the
// private server.
#include "trov/peer_turn.h"

#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "trov/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using trov::TurnGate;

// Waits (bounded) until `gate` has `n` takers waiting.
void untilWaiting(const TurnGate& gate, int n) {
  for (int i = 0; i < 2000 && gate.waiting() != n; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate.waiting(), n);
}

TEST(TurnGate, TurnsGoInArrivalOrderAndAWaitRunsOut) {
  TurnGate gate(1, 60s);
  auto first = gate.take();
  ASSERT_TRUE(first);

  // Three takers queue one after the other; each turn given back goes to the longest waiter.
  std::vector<int> order;
  std::mutex orderMu;
  std::vector<std::future<void>> takers;
  for (int n = 0; n < 3; ++n) {
    takers.push_back(std::async(std::launch::async, [&, n] {
      auto hold = gate.take();
      ASSERT_TRUE(hold) << "taker " << n;
      std::lock_guard lock(orderMu);
      order.push_back(n);
    }));
    untilWaiting(gate, n + 1);
  }
  first.reset();
  for (auto& t : takers) t.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gate.waiting(), 0);

  // A taker that finds no turn waits its bound, gets none and leaves the queue, so the turn
  // given back afterwards is not lost to it.
  TurnGate brief(1, 50ms);
  auto only = brief.take();
  ASSERT_TRUE(only);
  EXPECT_FALSE(std::async(std::launch::async, [&] { return brief.take().has_value(); }).get());
  EXPECT_EQ(brief.waiting(), 0);
  only.reset();
  EXPECT_TRUE(std::async(std::launch::async, [&] { return brief.take().has_value(); }).get());
}

TEST(TurnGate, ANestedTakeNeverWaitsAndOnlyTheOutermostGivesTheTurnBack) {
  TurnGate gate(1, 60s);
  auto outer = gate.take();
  ASSERT_TRUE(outer);
  EXPECT_TRUE(gate.heldHere());
  std::atomic<bool> taken = false;
  auto waiter = std::async(std::launch::async, [&] {
    EXPECT_FALSE(gate.heldHere());
    auto hold = gate.take();
    taken = hold.has_value();
  });
  untilWaiting(gate, 1);
  {
    // The gate is full and someone waits: the holder's own thread still goes on at once.
    auto inner = gate.take();
    ASSERT_TRUE(inner);
  }
  EXPECT_TRUE(gate.heldHere()) << "a nested hold gave the turn back";
  EXPECT_EQ(gate.waiting(), 1);
  outer.reset();
  waiter.get();
  EXPECT_TRUE(taken);
  EXPECT_FALSE(gate.heldHere());
}

class ObjectStoreTurns : public ::testing::Test {
 protected:
  // The service's pool is the test database's; no table of the service is needed.
  static void SetUpTestSuite() { trov::db = &rowkit::testing::database().pool(); }
};

TEST_F(ObjectStoreTurns, ATransactionThatCallsTheStoreHoldsItsTurnUntilItEnded) {
  // Outside a transaction the store may be called without a turn (reads on the pool).
  EXPECT_NO_THROW(kestlib::requirePeerTurn("object store"));
  {
    auto [turn, tx, finish] = trov::BeginWithPeer(trov::Peer::ObjectStore);
    EXPECT_EQ(rowkit::openTransactions(), 1);
    EXPECT_NO_THROW(kestlib::requirePeerTurn("object store"));
    // Work inside that takes the turn again, or opens another such transaction, goes on.
    EXPECT_NO_THROW(trov::PeerTurn(trov::Peer::ObjectStore));
    { auto [nestedTurn, nestedTx, nestedFinish] = trov::BeginWithPeer(trov::Peer::ObjectStore); }
    tx.Exec("SELECT 1");
    finish();
  }
  EXPECT_EQ(rowkit::openTransactions(), 0);

  // The turn went back with the transaction; a transaction opened without one refuses the
  // store, and refuses to wait for a turn while it holds its connection.
  auto [tx, finish] = rowkit::Begin(*trov::db);
  EXPECT_THROW(kestlib::requirePeerTurn("object store"), platform::stack::TracedError);
  EXPECT_THROW(trov::PeerTurn(trov::Peer::ObjectStore), platform::stack::TracedError);
  EXPECT_THROW(trov::BeginWithPeer(trov::Peer::ObjectStore), platform::stack::TracedError);
  finish();
}

TEST_F(ObjectStoreTurns, ARaiseRollsBackAndGivesTheTurnBack) {
  trov::db->Exec("CREATE TABLE IF NOT EXISTS turn_work (id INT PRIMARY KEY)");
  struct Refused {};
  // More rounds than turns: a turn kept by a raise would leave the last ones waiting.
  for (int round = 0; round < trov::kPeerTurns + 1; ++round) {
    try {
      auto [turn, tx, finish] = trov::BeginWithPeer(trov::Peer::ObjectStore);
      tx.Exec("INSERT INTO turn_work VALUES (?)", round);
      throw Refused{};
    } catch (const Refused&) {
    }
  }
  std::int64_t rows = -1;
  rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM turn_work"), rows);
  EXPECT_EQ(rows, 0);
}

}  // namespace
