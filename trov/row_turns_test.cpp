// The row turns: keys taken together in a fixed order and handed on in arrival order, keys held
// alone or shared, a bounded wait that leaves nothing taken, nested takes, a map that holds only
// the keys held, keys that compare as the database compares serials, names and idents, and the
// reruns of work that learns a key it lacks.
#include "trov/row_turns.h"

#include "kestlib/reply.h"
#include "platform/stack/stack.h"
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "trov/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using trov::KeyedTurns;

// Waits (bounded) until `turns` has `n` takers waiting for `key`.
void untilWaiting(const KeyedTurns& turns, const std::string& key, int n) {
  for (int i = 0; i < 2000 && turns.waiting(key) != n; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(turns.waiting(key), n) << key;
}

TEST(KeyedTurns, EachKeyGoesToItsTakersInArrivalOrderAndOtherKeysAreFree) {
  KeyedTurns turns(60s);
  auto first = turns.take({"serial:a"});
  ASSERT_TRUE(first);

  std::vector<int> order;
  std::mutex orderMu;
  std::vector<std::future<void>> takers;
  for (int n = 0; n < 3; ++n) {
    takers.push_back(std::async(std::launch::async, [&, n] {
      auto hold = turns.take({"serial:z", "serial:a"});
      ASSERT_TRUE(hold) << "taker " << n;
      std::lock_guard lock(orderMu);
      order.push_back(n);
    }));
    untilWaiting(turns, "serial:a", n + 1);
  }
  // A key nobody holds is taken at once while the others wait.
  EXPECT_TRUE(std::async(std::launch::async, [&] { return turns.take({"serial:b"}).has_value(); }).get());
  first.reset();
  for (auto& t : takers) t.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(turns.entries(), 0u);
}

TEST(KeyedTurns, TakersOfTheSameKeysNamedInEitherOrderNeverWaitForEachOther) {
  // Were the keys taken in the order named, each taker could hold its first key and wait for its
  // second, held by the other, until the wait ran out.
  KeyedTurns turns(10s);
  constexpr int kRounds = 300;
  auto taker = [&](std::vector<std::string> keys) {
    for (int round = 0; round < kRounds; ++round) {
      auto hold = turns.take(keys);
      if (!hold) return round;
      std::this_thread::yield();
    }
    return kRounds;
  };
  auto forward = std::async(std::launch::async, taker, std::vector<std::string>{"plan:1", "plan:2", "sku:3"});
  auto backward = std::async(std::launch::async, taker, std::vector<std::string>{"sku:3", "plan:2", "plan:1"});
  EXPECT_EQ(forward.get(), kRounds);
  EXPECT_EQ(backward.get(), kRounds);
  EXPECT_EQ(turns.entries(), 0u);
}

TEST(KeyedTurns, AWaitThatRunsOutLeavesNothingTaken) {
  KeyedTurns turns(50ms);
  auto held = turns.take({"serial:b"});
  ASSERT_TRUE(held);
  // "serial:a" comes first and is taken; "serial:b" never comes free: both are given up.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return turns.take({"serial:b", "serial:a"}).has_value(); }).get());
  EXPECT_EQ(turns.waiting("serial:b"), 0);
  EXPECT_EQ(turns.entries(), 1u) << "a key of the timed-out taker stayed taken";
  EXPECT_TRUE(std::async(std::launch::async, [&] { return turns.take({"serial:a"}).has_value(); }).get());
  held.reset();
  EXPECT_EQ(turns.entries(), 0u);
  EXPECT_TRUE(std::async(std::launch::async, [&] { return turns.take({"serial:a", "serial:b"}).has_value(); }).get());
}

TEST(KeyedTurns, AHolderGetsItsOwnKeysAtOnceAndIsRefusedNewOnes) {
  KeyedTurns turns(60s);
  auto outer = turns.take({"order:7", "serial:x"});
  ASSERT_TRUE(outer);
  EXPECT_TRUE(turns.heldHere("order:7"));
  std::atomic<bool> taken = false;
  auto waiter = std::async(std::launch::async, [&] {
    EXPECT_FALSE(turns.heldHere("order:7"));
    taken = turns.take({"order:7"}).has_value();
  });
  untilWaiting(turns, "order:7", 1);
  {
    // Someone waits for the key: its holder's own thread still goes on at once.
    auto inner = turns.take({"order:7", "order:7"});
    ASSERT_TRUE(inner);
  }
  EXPECT_TRUE(turns.heldHere("order:7")) << "a nested hold gave the key back";
  EXPECT_THROW(turns.take({"order:7", "serial:y"}), platform::stack::TracedError);
  EXPECT_EQ(turns.entries(), 2u) << "a refused take left a key behind";
  outer.reset();
  waiter.get();
  EXPECT_TRUE(taken);
  EXPECT_FALSE(turns.holdingHere());
  EXPECT_EQ(turns.entries(), 0u);
}

TEST(KeyedTurns, SharersHoldAKeyTogetherAndATakerAloneWaitsForThemAllInArrivalOrder) {
  KeyedTurns turns(60s);
  const std::string key = "scheduler:s";
  auto first = turns.take({}, {key});
  ASSERT_TRUE(first);
  // A sharer comes in beside it at once, and holds the key until told.
  std::promise<void> secondHas, secondDone;
  auto second = std::async(std::launch::async, [&] {
    auto hold = turns.take({}, {key});
    EXPECT_TRUE(hold);
    secondHas.set_value();
    secondDone.get_future().wait();
  });
  ASSERT_EQ(secondHas.get_future().wait_for(10s), std::future_status::ready) << "a sharer waited beside a sharer";
  std::vector<std::string> order;
  std::mutex orderMu;
  const auto note = [&](const std::string& who) {
    std::lock_guard lock(orderMu);
    order.push_back(who);
  };
  // A taker alone waits for both; sharers after it wait behind it, then hold the key together.
  auto alone = std::async(std::launch::async, [&] {
    auto hold = turns.take({key, "network:a:x"});
    ASSERT_TRUE(hold);
    note("alone");
  });
  untilWaiting(turns, key, 1);
  std::atomic<int> holding = 0;
  std::vector<std::future<void>> later;
  for (int n = 0; n < 2; ++n) {
    later.push_back(std::async(std::launch::async, [&, n] {
      auto hold = turns.take({}, {key});
      ASSERT_TRUE(hold) << "sharer " << n;
      note("sharer");
      ++holding;
      for (int i = 0; i < 2000 && holding < 2; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(holding, 2) << "sharer " << n << " held the key without the other";
    }));
    untilWaiting(turns, key, n + 2);
  }
  first.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(turns.waiting(key), 3) << "someone went on while a sharer still held the key";
  secondDone.set_value();
  second.get();
  alone.get();
  for (auto& f : later) f.get();
  EXPECT_EQ(order, (std::vector<std::string>{"alone", "sharer", "sharer"}));
  EXPECT_EQ(turns.entries(), 0u);
}

TEST(KeyedTurns, SharersBehindATakerAloneWhoseWaitRunsOutGoOn) {
  KeyedTurns turns(1s);
  const std::string key = "scheduler:s";
  auto shared = turns.take({}, {key});
  ASSERT_TRUE(shared);
  auto alone = std::async(std::launch::async, [&] { return turns.take({key}).has_value(); });
  untilWaiting(turns, key, 1);
  // Half the wait later, so that the taker alone gives up well before this sharer would.
  std::this_thread::sleep_for(500ms);
  auto sharer = std::async(std::launch::async, [&] { return turns.take({}, {key}).has_value(); });
  untilWaiting(turns, key, 2);
  EXPECT_FALSE(alone.get());
  EXPECT_TRUE(sharer.get()) << "a sharer stayed behind a taker that had given up";
  shared.reset();
  EXPECT_EQ(turns.entries(), 0u);
}

TEST(KeyedTurns, ASharerIsRefusedItsKeyAloneAndAHolderAloneSharesItsOwn) {
  KeyedTurns turns(60s);
  {
    auto sharing = turns.take({"order:1"}, {"scheduler:s"});
    ASSERT_TRUE(sharing);
    EXPECT_TRUE(turns.heldHere("scheduler:s"));
    EXPECT_TRUE(turns.take({}, {"scheduler:s", "order:1"})) << "a nested hold, shared, of keys held";
    EXPECT_THROW(turns.take({"scheduler:s"}), platform::stack::TracedError);
    EXPECT_EQ(turns.entries(), 2u);
  }
  EXPECT_EQ(turns.entries(), 0u);
  // A key named both ways is held alone: a sharer waits for it.
  auto both = turns.take({"scheduler:s"}, {"scheduler:s"});
  ASSERT_TRUE(both);
  auto other = std::async(std::launch::async, [&] { return turns.take({}, {"scheduler:s"}).has_value(); });
  untilWaiting(turns, "scheduler:s", 1);
  both.reset();
  EXPECT_TRUE(other.get());
  EXPECT_EQ(turns.entries(), 0u);
}

TEST(KeyedTurns, TheMapHoldsOnlyTheKeysHeld) {
  KeyedTurns turns(60s);
  for (int n = 0; n < 1000; ++n) {
    auto hold = turns.take({trov::serialKey("S-" + std::to_string(n)), trov::orderKey(n)});
    ASSERT_TRUE(hold);
    ASSERT_EQ(turns.entries(), 2u) << "round " << n;
  }
  EXPECT_EQ(turns.entries(), 0u);
}

class RowTurns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trov::db = &rowkit::testing::database().pool(); }
};

TEST_F(RowTurns, KeysCompareAsTheDatabaseComparesSerialsMaterialsNamesAndIdents) {
  struct Case {
    const char* name;
    std::string a, b;
  } cases[] = {
      {"letter case", "RST-Z01-7000001", "rst-z01-7000001"},
      {"mixed case", "Ptt-2", "pTT-2"},
      {"trailing spaces", "RST-1  ", "RST-1"},
      {"leading space", " RST-1", "RST-1"},
      {"other serial", "RST-1", "RST-2"},
      {"a longer serial", "RST-1", "RST-10"},
      {"punctuation", "RST_1", "RST-1"},
      {"non-ASCII as is", "测试-1", "测试-1"},
  };
  for (const auto& c : cases) {
    std::int64_t equal = -1;
    rowkit::Scan(trov::db->QueryRow("SELECT ? COLLATE utf8mb4_unicode_ci = ?", c.a, c.b), equal);
    ASSERT_NE(equal, -1) << c.name;
    EXPECT_EQ(trov::serialKey(c.a) == trov::serialKey(c.b), equal == 1) << c.name;
    EXPECT_EQ(trov::skuKey(c.a) == trov::skuKey(c.b), equal == 1) << c.name;
    EXPECT_EQ(trov::networkKey(c.a) == trov::networkKey(c.b), equal == 1) << c.name;
    EXPECT_EQ(trov::schedulerRowKey(c.a) == trov::schedulerRowKey(c.b), equal == 1) << c.name;
  }
  // Each kind of row has keys of its own.
  EXPECT_NE(trov::serialKey("7"), trov::skuKey("7"));
  EXPECT_NE(trov::orderKey(7), trov::repairKey(7));
  EXPECT_NE(trov::planKey(7), trov::orderKey(7));
  EXPECT_NE(trov::networkKey("7"), trov::schedulerRowKey("7"));
  EXPECT_NE(trov::networkKey("7"), trov::serialKey("7"));
}

TEST_F(RowTurns, WorkThatLearnsAKeyItLacksIsRolledBackAndRunAgainHoldingIt) {
  trov::db->Exec("CREATE TABLE IF NOT EXISTS turn_rows (id INT PRIMARY KEY)");
  trov::db->Exec("DELETE FROM turn_rows");
  const std::string order = trov::orderKey(1);
  const std::string serial = trov::serialKey("RST-1");
  int runs = 0;
  std::int64_t rowsSeen = -1;
  trov::withRowTurns({order}, [&] {
    ++runs;
    rowkit::RunTx(*trov::db, [&](rowkit::Tx& tx) {
      rowkit::Scan(tx.QueryRow("SELECT COUNT(*) FROM turn_rows"), rowsSeen);
      tx.Exec("INSERT INTO turn_rows VALUES (1)");
      // Learnt inside the transaction; in a nested withRowTurns it goes to the outer one.
      trov::withRowTurns({serial}, [] {});
    });
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(rowsSeen, 0) << "the first run's insert was not rolled back";
  std::int64_t rows = 0;
  rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM turn_rows"), rows);
  EXPECT_EQ(rows, 1);

  // Work whose rows change every time is answered as busy after a few rounds.
  int attempt = 0;
  try {
    trov::withRowTurns({}, [&] { trov::requireRowTurns({trov::planKey(++attempt)}); });
    ADD_FAILURE() << "no reply";
  } catch (const kestlib::HttpReply& reply) {
    EXPECT_EQ(reply.Code, 503);
  }
  EXPECT_GT(attempt, 1);
  EXPECT_LT(attempt, 10);
  // Outside any withRowTurns a missing key is a fault of the caller.
  EXPECT_THROW(trov::requireRowTurns({order}), platform::stack::TracedError);
}

TEST_F(RowTurns, AreRefusedInsideATransactionThatDoesNotHoldThem) {
  {
    trov::RowTurns outer({trov::orderKey(3)});
    auto [tx, finish] = rowkit::Begin(*trov::db);
    EXPECT_NO_THROW(trov::RowTurns({trov::orderKey(3)}));
    EXPECT_THROW(trov::RowTurns({trov::orderKey(4)}), platform::stack::TracedError);
    finish();
  }
  auto [tx, finish] = rowkit::Begin(*trov::db);
  EXPECT_THROW(trov::RowTurns({trov::orderKey(3)}), platform::stack::TracedError);
  EXPECT_THROW(trov::withRowTurns({trov::orderKey(3)}, [] {}), platform::stack::TracedError);
  finish();
}

}  // namespace
