// The registers the configuration feed fills for each scheduler that proves itself there: the
// token it presented last (`schedulerTokens`), through which the rest of the service calls that
// scheduler back with its own token, and when it was last seen (`schedulerLastSeen`). Both are
// keyed by the lower-cased ident, so that a poll written in upper case is found by a lookup in
// lower case, and one scheduler holds one entry whatever its spelling; since only idents that
// passed the registry's check are filed, the maps stay bounded by the registry.
//
//   trov::schedulerTokens().Put(ident, token);                  // the feed, after the check
//   if (auto t = trov::schedulerTokens().Get(ident)) callBack(*t);   // anyone, any thread
//   for (auto& [ident, token] : trov::schedulerTokens().Entries()) visit(ident, token);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov {

// `ident` with its ASCII letters in lower case: the key of both registers and of the feed's
// event channels.
std::string schedulerKey(std::string_view ident);

// Scheduler ident -> the token it presented in its latest successful poll. Safe for any
// number of threads; entries are replaced, never removed, and live for the process.
class SchedulerTokens {
 public:
  SchedulerTokens();
  ~SchedulerTokens();
  SchedulerTokens(const SchedulerTokens&) = delete;
  SchedulerTokens& operator=(const SchedulerTokens&) = delete;

  // Files `token` under `ident` (any letter case), replacing an earlier token.
  void Put(std::string_view ident, std::string token);

  // The token filed under `ident` (any letter case); nothing when that scheduler has not
  // polled since the process started.
  std::optional<std::string> Get(std::string_view ident) const;

  // Every entry as (lower-cased ident, token), copied out in no fixed order, so that a walk
  // that calls the schedulers holds no lock of the register.
  std::vector<std::pair<std::string, std::string>> Entries() const;

  // The number of schedulers with a token.
  std::size_t Size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide register, empty at start.
SchedulerTokens& schedulerTokens();

// Scheduler ident -> the time of its latest successful poll. Safe for any number of threads.
class SchedulerLastSeen {
 public:
  using Clock = std::chrono::steady_clock;

  SchedulerLastSeen();
  ~SchedulerLastSeen();
  SchedulerLastSeen(const SchedulerLastSeen&) = delete;
  SchedulerLastSeen& operator=(const SchedulerLastSeen&) = delete;

  // Notes that `ident` (any letter case) was seen at `at`.
  void Touch(std::string_view ident, Clock::time_point at = Clock::now());

  // When `ident` (any letter case) was last seen; nothing when not since the last pruning.
  std::optional<Clock::time_point> Seen(std::string_view ident) const;

  // Removes every entry seen more than `maxAge` before `now` and gives how many went.
  std::size_t Prune(Clock::time_point now, std::chrono::seconds maxAge);

  std::size_t Size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide register, empty at start.
SchedulerLastSeen& schedulerLastSeen();

// How old an entry of `schedulerLastSeen` may grow, and how often the pruning task runs.
inline constexpr std::chrono::seconds kLastSeenMaxAge{180};
inline constexpr std::chrono::seconds kLastSeenPruneEvery{60};

// A task that prunes `seen` every `every`, first after one interval, removing what is older
// than `maxAge` by `clock`; it stops and is joined when the object goes.
class LastSeenPruner {
 public:
  LastSeenPruner(SchedulerLastSeen& seen, std::chrono::milliseconds every, std::chrono::seconds maxAge,
                 std::function<SchedulerLastSeen::Clock::time_point()> clock = SchedulerLastSeen::Clock::now);
  ~LastSeenPruner();
  LastSeenPruner(const LastSeenPruner&) = delete;
  LastSeenPruner& operator=(const LastSeenPruner&) = delete;

  // The number of passes run so far.
  std::size_t Passes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts the pruning task of `schedulerLastSeen` (every 60 s, entries older than 180 s) for
// the life of the process; later calls do nothing.
void startLastSeenPruning();

}  // namespace trov
