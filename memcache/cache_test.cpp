/*
 * Tests the cache through its public calls, with the real background threads running. Where expiry
 * or order of use matters, a FakeClock supplies the times, but the passes still wake at real
 * intervals, so the tests poll with eventually for their effects. Get counts as a use and ignores
 * expiry, which decides where a test may poll with it and where it must use size instead.
 */
#include "memcache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace memcache {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A clock the test moves by hand. The test's own thread and the cache's background passes may
// be shown different times, so that what Get does with an expired entry can be seen without a
// pass racing it.
class FakeClock {
 public:
  // Tells the callers apart by thread: the one that built the clock reads testerNs_, the others
  // othersNs_. The cache calls its clock on the thread doing the work, so Set, Get and Add see the
  // tester's time and the removal pass sees the other.
  system_clock::time_point now() const {
    auto& ns = std::this_thread::get_id() == tester_ ? testerNs_ : othersNs_;
    return system_clock::time_point(system_clock::duration(ns.load()));
  }
  void advance(system_clock::duration d) {
    testerNs_ += d.count();
    othersNs_ += d.count();
  }
  void advanceTesterOnly(system_clock::duration d) { testerNs_ += d.count(); }
  // The returned function keeps a pointer to this object, so a FakeClock must be declared before
  // the caches that use it and so outlive their threads.
  Cache::Clock clock() {
    return [this] { return now(); };
  }

 private:
  static constexpr system_clock::rep kStart = system_clock::duration(1'700'000'000s).count();
  std::thread::id tester_ = std::this_thread::get_id();
  std::atomic<system_clock::rep> testerNs_{kStart};
  // Atomic because the test advances it while a removal pass may be reading it.
  std::atomic<system_clock::rep> othersNs_{kStart};
};

// Waits, within a generous bound, for `done` to hold; the passes run every 500 ms and 1500 ms.
template <class Done>
bool eventually(Done done) {
  // Measured on the steady clock, so neither a FakeClock nor a change of system time moves the
  // bound. 20 s leaves room for about 13 eviction intervals on a slow machine.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each Get counts a hit and refreshes the time of use, so call this only once the order of
// eviction no longer matters.
std::set<std::string> keysPresent(Cache& cache, std::initializer_list<const char*> keys) {
  std::set<std::string> present;
  for (const char* key : keys) {
    if (cache.Get(key)) present.insert(key);
  }
  return present;
}

// Capacities of 0 and -5 both become 1024, while a given 3 and the policy come back unchanged.
TEST(Cache, OptionsGetTheDefaultCapacity) {
  struct Case {
    const char* name;
    Option options;
    std::int64_t capacity;
    EvictionPolicy policy;
  } cases[] = {
      {"no options", {}, 1024, EvictionPolicy::LeastRecentlyUsed},
      {"zero", {.Capacity = 0}, 1024, EvictionPolicy::LeastRecentlyUsed},
      {"negative", {.Capacity = -5}, 1024, EvictionPolicy::LeastRecentlyUsed},
      {"given", {.Capacity = 3, .Policy = EvictionPolicy::LeastFrequentlyUsed}, 3, EvictionPolicy::LeastFrequentlyUsed},
  };
  for (const auto& c : cases) {
    Cache cache(c.options);
    EXPECT_EQ(cache.options().Capacity, c.capacity) << c.name;
    EXPECT_EQ(cache.options().Policy, c.policy) << c.name;
  }
}

TEST(Cache, SetGetDelKeepValuesOfAnyType) {
  Cache cache;
  cache.Set("text", std::string("value"));
  cache.Set("number", 42);
  EXPECT_EQ(std::any_cast<std::string>(*cache.Get("text")), "value");
  EXPECT_EQ(std::any_cast<int>(*cache.Get("number")), 42);
  cache.Set("number", 43);
  EXPECT_EQ(std::any_cast<int>(*cache.Get("number")), 43);

  EXPECT_FALSE(cache.Get("missing"));
  EXPECT_FALSE(cache.Del("missing"));
  EXPECT_TRUE(cache.Del("text"));
  EXPECT_FALSE(cache.Get("text"));
  EXPECT_FALSE(cache.Del("text"));
  // Only "number" is left, which also shows that looking up absent keys inserted nothing.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(Cache, ExpiredEntriesAreReadUntilTheRemovalPassTakesThem) {
  FakeClock fake;
  Cache cache({}, fake.clock());
  cache.Set("session", 1, 5s);
  // The entry expires at start + 5 s. The tester now reads 5.001 s, but the removal pass still
  // reads the start time and keeps the entry, so the Get below cannot race with it.
  fake.advanceTesterOnly(5s + 1ms);
  EXPECT_TRUE(cache.Get("session")) << "Get must not test the expiry";

  // Now the passes read 5.001 s too, past the expiry, and the next removal pass takes the entry.
  fake.advance(5s + 1ms);
  EXPECT_TRUE(eventually([&] { return !cache.Get("session"); }));
}

TEST(Cache, OnlyAPositiveTimeToLiveExpires) {
  FakeClock fake;
  Cache cache({}, fake.clock());
  cache.Set("zero", 1, 0s);
  cache.Set("negative", 2, -1s);
  cache.Set("replaced", 3, 1s);
  cache.Set("replaced", 4);  // a new Set without time-to-live clears the expiry
  // A pass judges all entries against one time under one lock. Once the witness is gone, the other
  // three have been through a pass that ran after the clock moved, so their presence means they
  // were kept rather than not yet checked.
  cache.Set("witness", 5, 1s);
  fake.advance(24h);
  ASSERT_TRUE(eventually([&] { return !cache.Get("witness"); }));
  EXPECT_EQ(keysPresent(cache, {"zero", "negative", "replaced"}), (std::set<std::string>{"zero", "negative", "replaced"}));
  EXPECT_EQ(std::any_cast<int>(*cache.Get("replaced")), 4);
}

// Covers the flag that lets the removal pass skip its scan: it must stay true while "later" still
// has an expiry, may drop once that entry is gone, and must be raised again by the next Set with a
// time-to-live.
TEST(Cache, RemovalPassKeepsWatchingWhileExpiriesRemain) {
  FakeClock fake;
  Cache cache({}, fake.clock());
  cache.Set("soon", 1, 1s);
  cache.Set("later", 2, 1h);
  fake.advance(2s);
  ASSERT_TRUE(eventually([&] { return !cache.Get("soon"); }));
  EXPECT_TRUE(cache.Get("later"));
  fake.advance(2h);
  ASSERT_TRUE(eventually([&] { return !cache.Get("later"); }));

  // After a pass found no expiry left, a new one must be watched again.
  cache.Set("again", 3, 1s);
  fake.advance(2s);
  EXPECT_TRUE(eventually([&] { return !cache.Get("again"); }));
}

// In the first case a is used at 0 s and read at 2 s, b is used at 1 s and c at 3 s. Three entries
// over a capacity of 2 leave one to remove, and b has the oldest use, so a and c stay.
TEST(Cache, EvictionPassRemovesTheExcessInPolicyOrder) {
  // Each script ends with the Set that passes the capacity, so no pass can act earlier.
  enum Op { kSet, kSetExpiring, kGet, kTick };
  struct Step {
    Op op;
    const char* key;
  };
  struct Case {
    const char* name;
    Option options;
    std::vector<Step> script;
    std::set<std::string> kept;
  };
  const auto lfu = EvictionPolicy::LeastFrequentlyUsed;
  // The case with four keys passes its capacity of 1 before the last Set, but d is the newest and
  // remains even if a pass runs in between.
  const Case cases[] = {
      {"recency: a read refreshes",
       {.Capacity = 2},
       {{kSet, "a"}, {kTick, ""}, {kSet, "b"}, {kTick, ""}, {kGet, "a"}, {kTick, ""}, {kSet, "c"}},
       {"a", "c"}},
      {"recency: same time, fewer hits first",
       {.Capacity = 2},
       {{kSet, "a"}, {kSet, "a"}, {kSet, "b"}, {kGet, "b"}, {kSet, "c"}},
       {"a", "b"}},
      {"recency: full tie by key",
       {.Capacity = 2},
       {{kSet, "c"}, {kSet, "b"}, {kSet, "a"}},
       {"b", "c"}},
      {"recency: all above the capacity",
       {.Capacity = 1},
       {{kSet, "a"}, {kTick, ""}, {kSet, "b"}, {kTick, ""}, {kSet, "c"}, {kTick, ""}, {kSet, "d"}},
       {"d"}},
      {"frequency: fewest hits first, however recent",
       {.Capacity = 2, .Policy = lfu},
       {{kSet, "a"}, {kGet, "a"}, {kTick, ""}, {kSet, "b"}, {kGet, "b"}, {kTick, ""}, {kSet, "c"}},
       {"a", "b"}},
      {"frequency: equal hits, longest unused first",
       {.Capacity = 2, .Policy = lfu},
       {{kSet, "a"}, {kTick, ""}, {kSet, "b"}, {kTick, ""}, {kSet, "c"}},
       {"b", "c"}},
      {"frequency: full tie by key",
       {.Capacity = 2, .Policy = lfu},
       {{kSet, "b"}, {kSet, "c"}, {kSet, "a"}},
       {"b", "c"}},
      {"any other policy value counts hits",
       {.Capacity = 2, .Policy = EvictionPolicy{7}},
       {{kSet, "a"}, {kGet, "a"}, {kTick, ""}, {kSet, "b"}, {kGet, "b"}, {kTick, ""}, {kSet, "c"}},
       {"a", "b"}},
      {"expiry plays no part",
       {.Capacity = 1},
       {{kSet, "a"}, {kTick, ""}, {kSetExpiring, "b"}},
       {"b"}},
  };
  FakeClock fake;
  // All caches are filled before any is checked, so their eviction intervals run side by side
  // instead of adding up case by case.
  std::vector<std::unique_ptr<Cache>> caches;
  for (const auto& c : cases) {
    caches.push_back(std::make_unique<Cache>(c.options, fake.clock()));
    for (const auto& step : c.script) {
      if (step.op == kSet) caches.back()->Set(step.key, 0);
      if (step.op == kSetExpiring) caches.back()->Set(step.key, 0, 1h);
      if (step.op == kGet) caches.back()->Get(step.key);
      // Times of use are kept in milliseconds, so a tick of 1 s sets two uses clearly apart, and
      // steps without a tick between them share exactly the same time. The ties in the table
      // depend on that.
      if (step.op == kTick) fake.advanceTesterOnly(1s);
    }
  }
  for (std::size_t i = 0; i < caches.size(); ++i) {
    const auto& c = cases[i];
    auto& cache = *caches[i];
    // Polls size, not Get, because a Get would add hits and refresh times and so change which
    // entries the pass removes. The Gets below come after the eviction, when the size is within
    // the capacity and they can no longer affect it.
    ASSERT_TRUE(eventually([&] { return cache.size() <= c.kept.size(); })) << c.name;
    std::set<std::string> kept;
    for (const char* key : {"a", "b", "c", "d"}) {
      if (cache.Get(key)) kept.insert(key);
    }
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// Each value equals its key, so a read that returned another entry's value would be counted in
// wrong. The 200 keys exceed the capacity of 64, and the 1 ms lifetimes give the removal pass work
// during the run.
TEST(Cache, ManyThreadsShareOneCache) {
  Cache cache({.Capacity = 64});
  constexpr int kThreads = 8, kRounds = 3000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kRounds; ++i) {
        // For i = 30 and n = 2 this is 212 % 200, so "k12". As 200 is a multiple of 4, each
        // operation of one thread stays on its own remainder of the key number by 4: thread 0
        // reads k2, k6 and so on but stores only remainders 0 and 3. What a thread reads was
        // therefore stored by another thread.
        std::string key = "k" + std::to_string((i * 7 + n) % 200);
        switch (i % 4) {
          case 0: cache.Set(key, key, 1ms); break;
          case 1: cache.Set(key, key); break;
          case 2:
            if (auto v = cache.Get(key); v && std::any_cast<std::string>(*v) != key) ++wrong;
            break;
          case 3: cache.Del(key); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(eventually([&] { return cache.size() <= 64; }));
}

TEST(Cache, AddStoresOnlyWhereNoLiveEntryIs) {
  FakeClock fake;
  Cache cache({}, fake.clock());
  EXPECT_TRUE(cache.Add("mark", 1, 5s)) << "absent key";
  EXPECT_FALSE(cache.Add("mark", 2, 5s)) << "live entry";
  EXPECT_EQ(std::any_cast<int>(*cache.Get("mark")), 1) << "a refused Add changes nothing";
  cache.Set("forever", 1);
  EXPECT_FALSE(cache.Add("forever", 2, 5s)) << "entry without expiry";
  // Moves only the tester's time, so the removal pass still sees a live entry and leaves it in the
  // map. Add has to find the expiry passed by itself.
  fake.advanceTesterOnly(5s + 1ms);
  EXPECT_TRUE(cache.Add("mark", 3, 5s)) << "expired entry not yet removed";
  EXPECT_EQ(std::any_cast<int>(*cache.Get("mark")), 3);
}

// The threads race on one absent key. If the lookup and the store in Add were under separate
// locks, two threads could both find it absent and stored would exceed 1.
TEST(Cache, ParallelAddsOfOneKeyStoreOnce) {
  Cache cache;
  constexpr int kThreads = 8;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      // The long lifetime keeps a thread that starts late from finding the mark expired and
      // storing again.
      if (cache.Add("mark", n, 60s)) ++stored;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
}

// Has no expectations: a pass that never stopped would hang the join, and a thread destroyed
// unjoined would end the process through std::terminate. Each cache dies right after it is filled,
// usually while both passes are still in their first wait.
TEST(Cache, DestroyingStopsThePasses) {
  for (int i = 0; i < 20; ++i) {
    Cache cache({.Capacity = 1});
    cache.Set("a", i, 1ns);
    cache.Set("b", i);
  }
}

}  // namespace
}  // namespace memcache
