/*
 * Serialises work by name with one mutex and one condition variable for all names. lock marks the
 * names as held and returns a Held, whose destructor hands them to release, so the NamedLocks must
 * outlive its Held objects.
 */
#include "kestlib/named_locks.h"

#include <algorithm>

namespace kestlib {

NamedLocks::Held NamedLocks::lock(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::unique_lock guard(mutex_);
  for (const auto& name : names) {
    Entry& entry = entries_[name];
    // The count keeps release from erasing the entry during the wait, when the mutex is free;
    // `entry` would dangle otherwise.
    ++entry.waiting;
    freed_.wait(guard, [&] { return !entry.held; });
    --entry.waiting;
    entry.held = true;
  }
  return Held(this, std::move(names));
}

void NamedLocks::release(const std::vector<std::string>& names) {
  {
    std::lock_guard guard(mutex_);
    for (const auto& name : names) {
      auto it = entries_.find(name);
      if (it == entries_.end()) continue;
      it->second.held = false;
      if (it->second.waiting == 0) entries_.erase(it);
    }
  }
  // Waiters for different names share this condition, so waking just one could pick a thread whose
  // name is still held.
  freed_.notify_all();
}

NamedLocks::Held::~Held() {
  // A moved-from Held has no owner and releases nothing.
  if (owner_) owner_->release(names_);
}

}  // namespace kestlib
