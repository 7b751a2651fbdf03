// A small in-memory key/value cache: text keys, values of any type, an optional time-to-live
// per entry and a capacity enforced by least-recent or least-frequent use. Two background
// passes per cache remove expired entries (every 500 ms) and evict above the capacity (every
// 1500 ms); both stop when the cache is destroyed.
//
//   memcache::Cache sessions;                       // capacity 1024, least recently used first
//   sessions.Set("42", info, std::chrono::seconds(5));
//   if (auto v = sessions.Get("42")) use(std::any_cast<Info>(*v));
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace memcache {

// Which entries an eviction pass removes first: 0 the least recently used, any other value
// the least frequently used.
enum class EvictionPolicy : std::uint8_t { LeastRecentlyUsed = 0, LeastFrequentlyUsed = 1 };

struct Option {
  // 0 or less means the default, 1024.
  std::int64_t Capacity = 0;
  EvictionPolicy Policy = EvictionPolicy::LeastRecentlyUsed;
};

class Cache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An empty cache with `options` (a capacity of 0 or less becomes 1024) and its two passes
  // running. `clock` (the system clock when empty) gives the times of use and expiry.
  explicit Cache(Option options = {}, Clock clock = {});
  // Stops both passes and waits for them.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The options in effect, the default capacity filled in.
  const Option& options() const;

  // Stores `value` under `key`, counts one use and marks the time of use. A `ttl` greater than
  // zero expires the entry that long from now; otherwise the entry has no expiry (a replaced
  // entry loses the expiry it had).
  void Set(std::string key, std::any value, std::chrono::nanoseconds ttl = std::chrono::nanoseconds::zero());

  // Stores `value` under `key` like Set, but only when `key` holds no entry or only one whose
  // expiry has passed; the test and the store are one step under the cache's lock. True when
  // it stored.
  bool Add(std::string key, std::any value, std::chrono::nanoseconds ttl = std::chrono::nanoseconds::zero());

  // The value of `key`, counting one use; expiry is not tested: an expired entry is returned
  // until the removal pass has taken it out.
  std::optional<std::any> Get(const std::string& key);

  // True when `key` was present and has been removed.
  bool Del(const std::string& key);

  // The number of entries held, expired ones not yet removed included.
  std::size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace memcache
