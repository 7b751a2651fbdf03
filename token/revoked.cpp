#include "token/revoked.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace token {

struct RevokedSet::State {
  explicit State(IsDead dead) : isDead(std::move(dead)) {}

  IsDead isDead;

  mutable std::shared_mutex entriesMutex;
  std::unordered_set<std::string> entries;

  // The wake-up hand-over: one offer at a time, and its sender waits until the sweeper has
  // taken it, like an unbuffered channel.
  mutable std::mutex wakeMutex;
  mutable std::condition_variable wakeCv;
  bool offered = false;
  bool walking = false;  // the sweeper took a wake-up and has not finished its walk
  std::uint64_t offers = 0;
  std::uint64_t taken = 0;
  bool stopping = false;

  std::thread sweeper;

  void sweepLoop() {
    for (;;) {
      {
        std::unique_lock lock(wakeMutex);
        wakeCv.wait(lock, [&] { return offered || stopping; });
        if (stopping) return;
        offered = false;
        taken = offers;
        walking = true;
      }
      wakeCv.notify_all();
      sweep();
      {
        std::lock_guard lock(wakeMutex);
        walking = false;
      }
      wakeCv.notify_all();
    }
  }

  // Judges the entries outside the lock, since opening a token costs a decryption and
  // lookups by request handlers must not wait for the whole walk.
  void sweep() {
    std::vector<std::string> snapshot;
    {
      std::shared_lock lock(entriesMutex);
      snapshot.assign(entries.begin(), entries.end());
    }
    std::vector<std::string> dead;
    for (auto& text : snapshot) {
      if (isDead(text)) dead.push_back(std::move(text));
    }
    if (dead.empty()) return;
    std::unique_lock lock(entriesMutex);
    for (const auto& text : dead) entries.erase(text);
  }
};

RevokedSet::RevokedSet(IsDead isDead) : state_(std::make_unique<State>(std::move(isDead))) {
  state_->sweeper = std::thread([state = state_.get()] { state->sweepLoop(); });
}

RevokedSet::~RevokedSet() {
  {
    std::lock_guard lock(state_->wakeMutex);
    state_->stopping = true;
  }
  state_->wakeCv.notify_all();
  state_->sweeper.join();
}

void RevokedSet::add(std::string text) {
  {
    std::unique_lock lock(state_->entriesMutex);
    state_->entries.insert(std::move(text));
  }
  std::unique_lock lock(state_->wakeMutex);
  state_->wakeCv.wait(lock, [&] { return !state_->offered || state_->stopping; });
  if (state_->stopping) return;
  state_->offered = true;
  std::uint64_t mine = ++state_->offers;
  state_->wakeCv.notify_all();
  state_->wakeCv.wait(lock, [&] { return state_->taken >= mine || state_->stopping; });
}

bool RevokedSet::contains(const std::string& text) const {
  std::shared_lock lock(state_->entriesMutex);
  return state_->entries.contains(text);
}

void RevokedSet::clear() {
  std::unique_lock lock(state_->entriesMutex);
  state_->entries.clear();
}

void RevokedSet::settle() const {
  std::unique_lock lock(state_->wakeMutex);
  state_->wakeCv.wait(lock, [&] { return (!state_->offered && !state_->walking) || state_->stopping; });
}

}  // namespace token
