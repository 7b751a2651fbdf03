// The loading cache: use order, eviction at capacity, what the loader stores, and misses that
// load at the same time.
#include "platform/lru/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Cache = platform::lru::Cache<int, std::string>;

TEST(LRU, HitsAndStoresMoveToTheFrontAndTheLeastRecentGoesAtCapacity) {
  std::vector<int> loads;
  Cache cache(3, [&](int key) -> std::optional<std::string> {
    loads.push_back(key);
    if (key < 0) return std::nullopt;
    return "v" + std::to_string(key);
  });
  EXPECT_EQ(cache.Get(1), "v1");
  EXPECT_EQ(cache.Get(2), "v2");
  EXPECT_EQ(cache.Get(3), "v3");
  EXPECT_EQ(cache.Get(1), "v1");  // a hit: 1 is now the most recent, 2 the least
  cache.Put(4, "four");           // drops 2
  EXPECT_EQ(cache.size(), 3u);
  cache.Put(3, "three");          // a store of a present key drops nothing and moves it up
  EXPECT_EQ(cache.Get(2), "v2");  // loaded again; drops 1, the least recent now
  EXPECT_EQ(cache.Get(3), "three");
  EXPECT_EQ(cache.Get(4), "four");
  EXPECT_EQ(loads, (std::vector<int>{1, 2, 3, 2}));
  EXPECT_EQ(cache.Get(1), "v1");
  EXPECT_EQ(loads.back(), 1);

  // Nothing found is not stored: the next lookup loads again.
  EXPECT_EQ(cache.Get(-1), std::nullopt);
  EXPECT_EQ(cache.Get(-1), std::nullopt);
  EXPECT_EQ(std::count(loads.begin(), loads.end(), -1), 2);

  EXPECT_TRUE(cache.Remove(1));
  EXPECT_FALSE(cache.Remove(1));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(LRU, TheLoaderRunsOutsideTheLockAndItsRaiseReachesTheCaller) {
  std::unique_ptr<Cache> cache;
  cache = std::make_unique<Cache>(4, [&](int key) -> std::optional<std::string> {
    if (key == 0) throw std::runtime_error("database gone");
    if (key > 10) return "outer of " + *cache->Get(key - 10);  // would deadlock under the lock
    return std::to_string(key);
  });
  EXPECT_EQ(cache->Get(15), "outer of 5");
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_THROW(cache->Get(0), std::runtime_error);
  EXPECT_EQ(cache->size(), 2u);
}

TEST(LRU, TwoMissesOfOneKeyBothLoadAndLeaveOneEntry) {
  std::latch bothMissed(2);
  std::atomic<int> loads{0};
  Cache cache(8, [&](int key) -> std::optional<std::string> {
    loads++;
    bothMissed.arrive_and_wait();
    return std::to_string(key);
  });
  std::thread a([&] { EXPECT_EQ(cache.Get(7), "7"); });
  std::thread b([&] { EXPECT_EQ(cache.Get(7), "7"); });
  a.join();
  b.join();
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Get(7), "7");
  EXPECT_EQ(loads, 2);
}

TEST(LRU, RemoveIfDropsTheMatchingEntriesOnly) {
  int loads = 0;
  Cache cache(8, [&](int key) -> std::optional<std::string> {
    ++loads;
    return key % 2 == 0 ? "even" : "odd";
  });
  for (int key : {1, 2, 3, 4}) cache.Get(key);
  EXPECT_EQ(cache.RemoveIf([](int, const std::string& value) { return value == "even"; }), 2u);
  EXPECT_EQ(cache.size(), 2u);
  cache.Get(1);
  EXPECT_EQ(loads, 4) << "a kept entry is still a hit";
  cache.Get(2);
  EXPECT_EQ(loads, 5) << "a dropped entry loads again";
}

}  // namespace

namespace {

TEST(LRU, FindGivesAHitWithoutLoadingAMiss) {
  int loads = 0;
  Cache cache(2, [&](int key) -> std::optional<std::string> {
    ++loads;
    return "v" + std::to_string(key);
  });
  EXPECT_EQ(cache.Find(1), std::nullopt);
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(cache.size(), 0u);
  cache.Get(1);
  cache.Get(2);
  EXPECT_EQ(cache.Find(1), "v1");  // a hit: 1 is now the most recent, 2 the least
  cache.Put(3, "three");           // drops 2
  EXPECT_EQ(cache.Find(2), std::nullopt);
  EXPECT_EQ(cache.Find(1), "v1");
  EXPECT_EQ(loads, 2);
}

}  // namespace
