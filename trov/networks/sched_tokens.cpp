/*
 * Keeps two in-memory maps keyed by lower-cased ident, one of tokens and one of times last seen,
 * and runs a thread that drops old times. Each map has its own reader-writer lock: lookups share
 * it, changes take it alone, and results are copied out before it is released. The pruner has a
 * separate mutex for its stop flag and pass count, and it reaches the times only through their
 * register.
 */
#include "trov/networks/sched_tokens.h"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace trov {

std::string schedulerKey(std::string_view ident) {
  std::string key(ident);
  // Only A to Z change, whatever the locale; other bytes stay as they are.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

struct SchedulerTokens::State {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::string> tokens;
};

SchedulerTokens::SchedulerTokens() : state_(std::make_unique<State>()) {}
// Defined here because the unique_ptr needs the complete State to delete it.
SchedulerTokens::~SchedulerTokens() = default;

void SchedulerTokens::Put(std::string_view ident, std::string token) {
  std::string key = schedulerKey(ident);
  std::unique_lock lock(state_->mutex);
  state_->tokens.insert_or_assign(std::move(key), std::move(token));
}

std::optional<std::string> SchedulerTokens::Get(std::string_view ident) const {
  std::string key = schedulerKey(ident);
  std::shared_lock lock(state_->mutex);
  auto found = state_->tokens.find(key);
  if (found == state_->tokens.end()) return std::nullopt;
  // Returned as a copy, since a reference could be overwritten by a later Put once the lock is
  // gone.
  return found->second;
}

std::vector<std::pair<std::string, std::string>> SchedulerTokens::Entries() const {
  std::shared_lock lock(state_->mutex);
  return {state_->tokens.begin(), state_->tokens.end()};
}

std::size_t SchedulerTokens::Size() const {
  std::shared_lock lock(state_->mutex);
  return state_->tokens.size();
}

SchedulerTokens& schedulerTokens() {
  // Never destroyed: background tasks may still read it while the process ends.
  static SchedulerTokens* tokens = new SchedulerTokens();
  return *tokens;
}

struct SchedulerLastSeen::State {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, Clock::time_point> seen;
};

SchedulerLastSeen::SchedulerLastSeen() : state_(std::make_unique<State>()) {}
SchedulerLastSeen::~SchedulerLastSeen() = default;

void SchedulerLastSeen::Touch(std::string_view ident, Clock::time_point at) {
  std::string key = schedulerKey(ident);
  std::unique_lock lock(state_->mutex);
  state_->seen.insert_or_assign(std::move(key), at);
}

std::optional<SchedulerLastSeen::Clock::time_point> SchedulerLastSeen::Seen(std::string_view ident) const {
  std::string key = schedulerKey(ident);
  std::shared_lock lock(state_->mutex);
  auto found = state_->seen.find(key);
  if (found == state_->seen.end()) return std::nullopt;
  return found->second;
}

std::size_t SchedulerLastSeen::Prune(Clock::time_point now, std::chrono::seconds maxAge) {
  std::unique_lock lock(state_->mutex);
  // The limit itself still stays: with 180 s, an entry aged exactly 180 s is kept and one of 181 s
  // goes.
  return std::erase_if(state_->seen, [&](const auto& entry) { return now - entry.second > maxAge; });
}

std::size_t SchedulerLastSeen::Size() const {
  std::shared_lock lock(state_->mutex);
  return state_->seen.size();
}

SchedulerLastSeen& schedulerLastSeen() {
  static SchedulerLastSeen* seen = new SchedulerLastSeen();
  return *seen;
}

struct LastSeenPruner::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::size_t passes = 0;
  std::thread thread;
};

LastSeenPruner::LastSeenPruner(SchedulerLastSeen& seen, std::chrono::milliseconds every, std::chrono::seconds maxAge,
                               std::function<SchedulerLastSeen::Clock::time_point()> clock)
    : state_(std::make_unique<State>()) {
  // The thread holds plain references to the state and to `seen`. The state outlives it because
  // the destructor joins first; `seen` must outlive the pruner.
  state_->thread = std::thread([state = state_.get(), &seen, every, maxAge, clock = std::move(clock)] {
    std::unique_lock lock(state->mutex);
    // A time-out gives false and starts a pass; a set stop flag gives true and ends the loop. The
    // predicate keeps a spurious wake-up from starting a pass early.
    while (!state->wake.wait_for(lock, every, [state] { return state->stopping; })) {
      // Released during the pass so that Passes() and the destructor can take the mutex, and so
      // that it is never held together with the register's lock.
      lock.unlock();
      seen.Prune(clock(), maxAge);
      lock.lock();
      // Counted after the pruning, so a count of n means that n passes are complete.
      ++state->passes;
    }
  });
}

LastSeenPruner::~LastSeenPruner() {
  {
    // Setting the flag under the mutex keeps the thread from missing it between its test and its
    // sleep.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // Waits for a pass in progress; the state is freed only afterwards.
  state_->thread.join();
}

std::size_t LastSeenPruner::Passes() const {
  std::lock_guard lock(state_->mutex);
  return state_->passes;
}

// The static is initialised once even when several threads call together, so there is one pruning
// thread.
void startLastSeenPruning() {
  // Never destroyed: the task runs for the life of the process.
  static LastSeenPruner* pruner = new LastSeenPruner(schedulerLastSeen(), kLastSeenPruneEvery, kLastSeenMaxAge);
  (void)pruner;
}

}  // namespace trov
