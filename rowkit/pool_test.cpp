// The pool's waits for a connection against the private server: callers that wait are served in
// the order they came, whatever frees the connection, and a caller that comes while they wait
// never passes them.
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

rowkit::Pool& db() { return rowkit::testing::database().pool(); }

std::int64_t connectionId(rowkit::Operator& op) {
  std::int64_t id = 0;
  rowkit::Scan(op.QueryRow("SELECT CONNECTION_ID()"), id);
  return id;
}

// Waits (bounded) until `pool` has made `n` callers wait in all.
void untilWaited(const rowkit::Pool& pool, std::int64_t n) {
  for (auto until = steady_clock::now() + seconds(20); pool.Stats().waitCount < n && steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_GE(pool.Stats().waitCount, n);
}

TEST(PoolWaits, AreServedInArrivalOrderAndALaterCallerQueuesBehind) {
  struct Case {
    const char* name;
    // Ends the transaction that holds the pool's only connection, on its thread.
    std::function<void(rowkit::Transaction& holder)> free;
  };
  const Case cases[] = {
      {"the connection given back", [](rowkit::Transaction& holder) { holder.finish(); }},
      {"the connection given back broken",
       [](rowkit::Transaction& holder) {
         // The server ends the connection under the transaction: it is closed when it comes
         // back, and the first waiter opens the one that takes its place.
         const std::int64_t id = connectionId(holder.tx);
         db().Exec("KILL ?", id);
         std::int64_t left = 1;
         for (auto until = steady_clock::now() + seconds(20); left > 0 && steady_clock::now() < until;) {
           rowkit::Scan(db().QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=?", id), left);
         }
         EXPECT_ANY_THROW(holder.finish());
       }},
  };
  constexpr int kWaiters = 4;
  for (const Case& c : cases) {
    auto pool = rowkit::testing::database().dsn().Connect("mysql");
    pool->SetMaxOpenConns(1);
    std::mutex mutex;
    std::vector<int> order;  // who held the connection, in turn
    auto hold = [&](int who) {
      auto [tx, finish] = rowkit::Begin(*pool);
      {
        std::lock_guard lock(mutex);
        order.push_back(who);
      }
      tx.Exec("DO 0");
      finish();
    };

    std::vector<std::future<void>> waiters;
    {
      std::optional<rowkit::Transaction> holder(rowkit::Begin(*pool));
      const std::int64_t waited = pool->Stats().waitCount;
      for (int who = 0; who < kWaiters; ++who) {
        waiters.push_back(std::async(std::launch::async, hold, who));
        untilWaited(*pool, waited + who + 1);
      }
      // The holder's own statements go on past the limit while the others wait: it never waits
      // for the connection it holds.
      EXPECT_NO_THROW(pool->Exec("DO 0")) << c.name;
      EXPECT_EQ(pool->Stats().waitCount, waited + kWaiters) << c.name << ": the holder waited";

      c.free(*holder);
      holder.reset();
      // A caller that comes as the connection comes free waits behind those that came before.
      hold(kWaiters);
    }
    for (auto& w : waiters) w.get();
    std::vector<int> expected;
    for (int who = 0; who <= kWaiters; ++who) expected.push_back(who);
    EXPECT_EQ(order, expected) << c.name;
    EXPECT_EQ(pool->Stats().open, 1) << c.name;
  }
}

}  // namespace
