#include "kestlib/caller.h"

#include "kestlib/reply.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kestlib {
namespace {

Caller refuseEveryToken(std::string_view) { Emit(401, "0", "session not found"); }

// The installed check and a count of installations, so that each thread reloads its copy only
// after a change instead of loading the shared pointer (a lock in libstdc++) on every request.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const TokenCheck> check = std::make_shared<const TokenCheck>(refuseEveryToken);
  std::atomic<std::uint64_t> generation{1};
};

Installed& installed() {
  // Never destroyed: requests may still check tokens while the process exits.
  static auto* state = new Installed;
  return *state;
}

}  // namespace

void setTokenCheck(TokenCheck check) {
  if (!check) check = refuseEveryToken;
  auto fresh = std::make_shared<const TokenCheck>(std::move(check));
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  state.check.swap(fresh);
  state.generation.fetch_add(1, std::memory_order_release);
}

Caller checkToken(std::string_view token) {
  struct Cached {
    std::uint64_t generation = 0;
    std::shared_ptr<const TokenCheck> check;
    std::shared_ptr<const TokenCheck> previous;  // kept while a check that reloaded may still run
  };
  thread_local Cached cached;
  Installed& state = installed();
  if (cached.generation != state.generation.load(std::memory_order_acquire)) {
    std::lock_guard lock(state.mutex);
    cached.previous = std::move(cached.check);
    cached.check = state.check;
    cached.generation = state.generation.load(std::memory_order_relaxed);
  }
  return (*cached.check)(token);
}

}  // namespace kestlib
