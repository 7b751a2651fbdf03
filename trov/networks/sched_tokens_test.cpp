// The token and last-seen registers: one entry per scheduler whatever the letter case, parallel
// writers, and the pruning by age, by hand and by the task.
#include "trov/networks/sched_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace trov {
namespace {

using namespace std::chrono_literals;
using Clock = SchedulerLastSeen::Clock;

TEST(SchedulerTokensTest, OneEntryPerSchedulerWhateverTheLetterCase) {
  SchedulerTokens tokens;
  EXPECT_EQ(tokens.Get("00aabbccddeeff00112233445566778f"), std::nullopt);
  tokens.Put("00AABBCCDDEEFF00112233445566778F", "first");
  EXPECT_EQ(tokens.Get("00aabbccddeeff00112233445566778f"), "first");
  tokens.Put("00aabbccddeeff00112233445566778f", "second");
  EXPECT_EQ(tokens.Get("00AaBbccddeeff00112233445566778F"), "second");
  EXPECT_EQ(tokens.Size(), 1u);
  tokens.Put("0b", "other");
  auto entries = tokens.Entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"00aabbccddeeff00112233445566778f", "second"}, {"0b", "other"}}));
  // Only ASCII letters fold: other bytes stay as they are.
  EXPECT_EQ(schedulerKey("Ab\xC3\x84-Z"), "ab\xC3\x84-z");
}

TEST(SchedulerTokensTest, ParallelWritersAndReadersKeepEveryScheduler) {
  SchedulerTokens tokens;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string ident = "sched" + std::to_string(i);
        tokens.Put(t % 2 ? ident : schedulerKey(ident), "token" + std::to_string(t));
        EXPECT_TRUE(tokens.Get(ident).has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(tokens.Size(), 500u);
}

TEST(SchedulerLastSeenTest, PruneRemovesOnlyWhatIsOlderThanTheAge) {
  SchedulerLastSeen seen;
  auto now = Clock::now();
  seen.Touch("OLD", now - 181s);
  seen.Touch("edge", now - 180s);
  seen.Touch("new", now);
  EXPECT_EQ(seen.Prune(now, kLastSeenMaxAge), 1u);
  EXPECT_EQ(seen.Seen("old"), std::nullopt);
  EXPECT_EQ(seen.Seen("EDGE"), now - 180s);
  EXPECT_EQ(seen.Size(), 2u);
  // A later poll moves the entry on, so that it outlives the next pruning.
  seen.Touch("Edge", now + 10s);
  EXPECT_EQ(seen.Prune(now + 181s, kLastSeenMaxAge), 1u);
  EXPECT_EQ(seen.Seen("edge"), now + 10s);
}

TEST(SchedulerLastSeenTest, TheTaskPrunesOnItsOwnClockAndStops) {
  SchedulerLastSeen seen;
  const auto start = Clock::now();
  std::atomic<Clock::rep> offset{0};
  seen.Touch("a", start);
  {
    LastSeenPruner pruner(seen, 1ms, 180s, [&] { return start + Clock::duration(offset.load()); });
    auto passes = [&](std::size_t atLeast) {
      for (auto until = Clock::now() + 30s; pruner.Passes() < atLeast && Clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
      return pruner.Passes();
    };
    ASSERT_GE(passes(1), 1u);
    EXPECT_EQ(seen.Size(), 1u);  // 0 s old on the task's clock
    offset = std::chrono::duration_cast<Clock::duration>(181s).count();
    // The pass after the one under way when the clock moved reads the new time.
    std::size_t moved = pruner.Passes();
    ASSERT_GE(passes(moved + 2), moved + 2);
    EXPECT_EQ(seen.Size(), 0u);
  }
  // Destroyed: the task is gone, later entries stay.
  seen.Touch("b", start);
  EXPECT_EQ(seen.Size(), 1u);
}

TEST(SchedulerLastSeenTest, TheProcessWideTaskStartsOnce) {
  startLastSeenPruning();
  startLastSeenPruning();
  schedulerLastSeen().Touch("x");
  EXPECT_TRUE(schedulerLastSeen().Seen("X").has_value());
}

}  // namespace
}  // namespace trov
