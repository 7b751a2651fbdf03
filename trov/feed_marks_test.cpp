// The bound of the feed's reads against the writes under way: one table of interleavings, each
// on the process's one ledger after the reads before it (times are database milliseconds), and
// the entries that transactions hold from the call to their end.
#include "trov/feed_marks.h"

#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace {

TEST(FeedMarks, AReadNeverSendsWhatAWriteItMissedMayHaveStamped) {
  // Before any read has ended, a write's stamps may be as early as anything.
  {
    trov::FeedWrite early;
    trov::FeedRead read;
    EXPECT_EQ(read.bound(1000), std::numeric_limits<std::int64_t>::min());
  }
  struct Case {
    const char* name;
    bool openBefore;    // a write begins before the read (after a read at `before`)
    bool beginsDuring;  // a write begins while the read's statement runs
    bool endsDuring;    // the writes above end before the read's bound is taken
    std::int64_t now;   // the read's NOW(3)
    std::int64_t bound;
  };
  // Each case runs after a read at 2000 has ended, so the newest read time known is 2000 or
  // the `now` of the case before.
  const Case cases[] = {
      {"no write: up to its own time", false, false, false, 2000, 2000},
      {"a write open at the start: up to its floor", true, false, false, 2100, 2000},
      {"it ended during the read: still its floor", true, false, true, 2200, 2100},
      {"a write begun during the read: the newest read before", false, true, false, 2300, 2200},
      {"begun and ended during the read: the same", false, true, true, 2400, 2300},
      {"no write again: its own time", false, false, false, 2500, 2500},
  };
  trov::FeedRead().bound(2000);
  for (const auto& c : cases) {
    std::optional<trov::FeedWrite> before;
    if (c.openBefore) before.emplace();
    trov::FeedRead read;
    std::optional<trov::FeedWrite> during;
    if (c.beginsDuring) during.emplace();
    if (c.endsDuring) {
      before.reset();
      during.reset();
    }
    EXPECT_EQ(read.bound(c.now), c.bound) << c.name;
  }
  // A write that begins once a read has ended stamps after that read's NOW(3): no bound below it.
  trov::FeedRead first;
  EXPECT_EQ(first.bound(3000), 3000);
  trov::FeedWrite after;
  trov::FeedRead next;
  EXPECT_EQ(next.bound(3100), 3000);
}

TEST(FeedMarks, ATransactionHoldsItsEntryUntilItEnds) {
  struct Raised {};
  struct Case {
    const char* name;
    std::function<void(rowkit::Transaction&)> end;
  };
  const Case cases[] = {
      {"committed by the finisher", [](rowkit::Transaction& t) { t.finish(); }},
      {"committed as the scope is left", [](rowkit::Transaction&) {}},
      {"rolled back by a raise", [](rowkit::Transaction&) { throw Raised{}; }},
  };
  std::int64_t now = 1'000'000;  // past the reads of the tests before
  trov::FeedRead().bound(now);
  for (const auto& c : cases) {
    try {
      rowkit::Transaction t = rowkit::Begin(rowkit::testing::database().pool());
      trov::FeedRead before;
      now += 100;
      EXPECT_EQ(before.bound(now), now) << c.name << ": an entry before the call";
      trov::holdFeedWrite(t.tx);
      const std::int64_t floor = now;
      trov::FeedRead during;
      EXPECT_EQ(during.bound(now + 100), floor) << c.name;
      now += 100;
      c.end(t);
    } catch (const Raised&) {
    }
    trov::FeedRead after;
    now += 100;
    EXPECT_EQ(after.bound(now), now) << c.name << ": the entry outlived its transaction";
  }
  // An ended transaction refuses the call and keeps no entry.
  auto [tx, finish] = rowkit::Begin(rowkit::testing::database().pool());
  finish();
  EXPECT_ANY_THROW(trov::holdFeedWrite(tx));
  trov::FeedRead read;
  now += 100;
  EXPECT_EQ(read.bound(now), now);
}

}  // namespace
