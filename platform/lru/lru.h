// A capacity-bounded cache that loads what it misses: entries in order of last use, the least
// recently used one dropped when a new key arrives at capacity, no expiry. One lock guards the
// map and the order and is held only while they are read or changed; the loader runs outside
// it, so two misses of one key at once may both load (the second store updates the entry the
// first made).
//
//   platform::lru::Cache<std::uint32_t, std::string> names(8192, [](std::uint32_t id) { return find(id); });
//   if (auto name = names.Get(7)) use(*name);   // a hit, or the loader's value, or nothing
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace platform::lru {

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  // Gives the value to store for a missed key, or nothing to store nothing. What it raises
  // goes to the caller of Get.
  using Loader = std::function<std::optional<V>(const K& key)>;

  // An empty cache of at most `capacity` entries (at least 1) filled by `loader`.
  Cache(std::size_t capacity, Loader loader) : capacity_(capacity == 0 ? 1 : capacity), loader_(std::move(loader)) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value of `key`: from the cache when present (it becomes the most recently used), else
  // what the loader gives, stored first; nothing when the loader gives nothing.
  std::optional<V> Get(const K& key) {
    {
      std::lock_guard lock(mutex_);
      auto found = map_.find(key);
      if (found != map_.end()) {
        order_.splice(order_.begin(), order_, found->second);
        return found->second->second;
      }
    }
    std::optional<V> loaded = loader_(key);
    if (loaded) Put(key, *loaded);
    return loaded;
  }

  // The value of `key` when the cache holds it (it becomes the most recently used); nothing
  // otherwise, without loading.
  std::optional<V> Find(const K& key) {
    std::lock_guard lock(mutex_);
    auto found = map_.find(key);
    if (found == map_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }

  // Stores `value` under `key` as the most recently used entry, dropping the least recently
  // used one first when `key` is new and the cache is full.
  void Put(const K& key, V value) {
    std::lock_guard lock(mutex_);
    auto found = map_.find(key);
    if (found != map_.end()) {
      found->second->second = std::move(value);
      order_.splice(order_.begin(), order_, found->second);
      return;
    }
    if (map_.size() >= capacity_) {
      map_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    map_.emplace(key, order_.begin());
  }

  // Drops the entry of `key`; true when there was one.
  bool Remove(const K& key) {
    std::lock_guard lock(mutex_);
    auto found = map_.find(key);
    if (found == map_.end()) return false;
    order_.erase(found->second);
    map_.erase(found);
    return true;
  }

  // Drops every entry for which `drop(key, value)` is true (called under the cache's lock, so
  // it must not use the cache); gives how many went.
  template <class Pred>
  std::size_t RemoveIf(Pred drop) {
    std::lock_guard lock(mutex_);
    std::size_t removed = 0;
    for (auto it = order_.begin(); it != order_.end();) {
      if (drop(static_cast<const K&>(it->first), static_cast<const V&>(it->second))) {
        map_.erase(it->first);
        it = order_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  using Order = std::list<std::pair<K, V>>;

  const std::size_t capacity_;
  const Loader loader_;
  mutable std::mutex mutex_;
  Order order_;  // most recently used first
  std::unordered_map<K, typename Order::iterator, Hash> map_;
};

}  // namespace platform::lru
