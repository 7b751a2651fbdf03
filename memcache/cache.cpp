/*
 * Keeps entries in one hash map behind one mutex, shared by the calling threads and two background
 * threads. Set and a successful Add go through store, which stamps the time, counts a hit and sets
 * or clears the expiry; Get updates the same stamp and count. The removal thread works from the
 * expiries, the eviction thread from stamps and counts, so Set may leave the map above its
 * capacity until the next eviction pass.
 */
#include "memcache/cache.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace memcache {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDefaultCapacity = 1024;
constexpr auto kRemovalInterval = 500ms;
constexpr auto kEvictionInterval = 1500ms;

struct Item {
  std::any data;
  std::int64_t hits = 0;
  std::int64_t used = 0;  // Unix milliseconds of the last Set or Get
  std::optional<std::chrono::system_clock::time_point> ttl;
};

// Points at the key inside the map's node, so a rank holds only under the lock and until its entry
// is erased.
struct KeyRank {
  const std::string* key;
  std::int64_t used;
  std::int64_t hits;
};

}  // namespace

struct Cache::State {
  Option opts;
  Clock clock;

  mutable std::mutex mutex;
  std::unordered_map<std::string, Item> data;
  bool wttl = false;  // true while some entry may have an expiry

  std::condition_variable stopCv;
  bool stopping = false;
  std::thread removal;
  std::thread eviction;

  std::int64_t nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch()).count();
  }

  // Runs `pass` every `interval` until the cache stops, holding the lock for each pass.
  template <class Pass>
  void every(std::chrono::milliseconds interval, Pass pass) {
    // wait_for gives up the mutex while it sleeps. A timeout returns false and runs the pass;
    // stopping returns true and ends the loop.
    std::unique_lock lock(mutex);
    while (!stopCv.wait_for(lock, interval, [&] { return stopping; })) pass();
  }

  // Set's work, under the lock.
  void store(std::string key, std::any value, std::chrono::nanoseconds ttl);

  void removeExpired() {
    // Saves the scan while nothing can expire. Deleting the last expiring entry leaves the flag
    // true, at the cost of one scan that clears it.
    if (!wttl) return;
    auto now = clock();
    bool remaining = false;
    std::erase_if(data, [&](const auto& entry) {
      const auto& ttl = entry.second.ttl;
      if (!ttl) return false;
      // An entry whose expiry equals now stays, the same boundary that Add uses.
      if (*ttl < now) return true;
      remaining = true;
      return false;
    });
    wttl = remaining;
  }

  void evict() {
    auto n = static_cast<std::int64_t>(data.size()) - opts.Capacity;
    if (n < 1) return;
    std::vector<KeyRank> ranks;
    ranks.reserve(data.size());
    for (const auto& [key, item] : data) ranks.push_back({&key, item.used, item.hits});
    // Both orders end on the key, which is unique, so equal times and hits still give one definite
    // order.
    auto byRecency = [](const KeyRank& a, const KeyRank& b) {
      return std::tie(a.used, a.hits, *a.key) < std::tie(b.used, b.hits, *b.key);
    };
    auto byFrequency = [](const KeyRank& a, const KeyRank& b) {
      return std::tie(a.hits, a.used, *a.key) < std::tie(b.hits, b.used, *b.key);
    };
    // The capacity is at least 1, so n is below the size and cut points at an element. With 5
    // entries and capacity 2, n is 3: nth_element puts the 3 lowest ranks before cut, unsorted.
    auto cut = ranks.begin() + n;
    if (opts.Policy == EvictionPolicy::LeastRecentlyUsed) {
      std::nth_element(ranks.begin(), cut, ranks.end(), byRecency);
    } else {
      std::nth_element(ranks.begin(), cut, ranks.end(), byFrequency);
    }
    // Copies the keys, so that erase is not handed a reference into the node it destroys.
    std::vector<std::string> doomed;
    doomed.reserve(n);
    for (auto it = ranks.begin(); it != cut; ++it) doomed.push_back(*it->key);
    for (const auto& key : doomed) data.erase(key);
  }
};

Cache::Cache(Option options, Clock clock) : state_(std::make_unique<State>()) {
  if (options.Capacity <= 0) options.Capacity = kDefaultCapacity;
  state_->opts = options;
  state_->clock = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  // The threads start last because their passes read opts and clock. They use the bare State
  // pointer, which stays valid because the destructor joins them before state_ is freed.
  auto* s = state_.get();
  s->removal = std::thread([s] { s->every(kRemovalInterval, [s] { s->removeExpired(); }); });
  s->eviction = std::thread([s] { s->every(kEvictionInterval, [s] { s->evict(); }); });
}

Cache::~Cache() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex, so a pass between testing stopping and sleeping cannot miss the notify
    // and sleep out its interval.
    state_->stopping = true;
  }
  // The lock is released by now: a woken pass must take the mutex to see stopping, so joining
  // under it would deadlock.
  state_->stopCv.notify_all();
  state_->removal.join();
  state_->eviction.join();
}

// Takes no lock, since opts is not written after the constructor.
const Option& Cache::options() const { return state_->opts; }

void Cache::Set(std::string key, std::any value, std::chrono::nanoseconds ttl) {
  std::lock_guard lock(state_->mutex);
  state_->store(std::move(key), std::move(value), ttl);
}

bool Cache::Add(std::string key, std::any value, std::chrono::nanoseconds ttl) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->data.find(key); it != state_->data.end()) {
    // An expired entry the removal pass has not taken yet no longer counts.
    if (!it->second.ttl || *it->second.ttl >= state_->clock()) return false;
  }
  state_->store(std::move(key), std::move(value), ttl);
  return true;
}

void Cache::State::store(std::string key, std::any value, std::chrono::nanoseconds ttl) {
  // A new entry starts at 0 hits, so its first store makes 1; a replaced entry keeps its count and
  // gains one.
  auto& item = data[std::move(key)];
  item.data = std::move(value);
  item.used = nowMillis();
  ++item.hits;
  if (ttl > std::chrono::nanoseconds::zero()) {
    item.ttl = clock() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
    wttl = true;
  } else {
    item.ttl.reset();
  }
}

std::optional<std::any> Cache::Get(const std::string& key) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->data.find(key);
  if (it == state_->data.end()) return std::nullopt;
  it->second.used = state_->nowMillis();
  ++it->second.hits;
  // Copies the std::any under the lock, so the caller's copy outlives a later Set, Del or eviction
  // of the entry.
  return it->second.data;
}

bool Cache::Del(const std::string& key) {
  std::lock_guard lock(state_->mutex);
  return state_->data.erase(key) > 0;
}

std::size_t Cache::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->data.size();
}

}  // namespace memcache
