// Housekeeping: the periodic purges of stale network assignments and old sessions, and the
// system token with its renewal. Each pass stops and logs whatever it raises; the tasks go on.
//
//   trov::startHouseKeeping();                  // at start-up, before the server
//   std::string t = trov::sysToken();           // empty until a creation succeeded
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trov {

// The role bits of the system token: every bit from 40 to 63.
inline constexpr std::uint64_t kSystemRoles = ~((std::uint64_t{1} << 40) - 1);

// The current system token; empty until the first creation succeeded. Readers get it whole.
std::string sysToken();

// One pass: deletes the `net_assign` rows of deleted networks (valid 0) last updated more than
// 7 days ago, logs "removed {{ra}} net_assign items" and gives the count. Raises on failure.
std::int64_t purgeNetAssign();

// One pass: deletes the sessions that ended more than 24 hours ago, logs "removed {{cnt}}
// expired tokens" and gives the count. Raises on failure.
std::int64_t purgeSessions();

// Opens a new session of the system login with every role bit and makes its token `sysToken`,
// ending the sessions of earlier system tokens. A failure is logged with its call stack, keeps
// the previous token and gives false. Creations take turns, so that the token stored last is
// the one whose session was opened last.
bool createSysToken();

// The system token for a scheduler: `sysToken` while its session is live (`sessionLive`), else
// a new one made by `createSysToken` first, so that a token whose session was ended or deleted
// underneath is never handed out again. Empty when that creation failed. Raises on database
// failures of the check.
std::string liveSysToken();

enum class HouseTask { NetAssignPurge, SessionPurge, SysTokenRenewal };

// The schedule of the tasks. After a failed creation of the system token the next attempt
// follows after `retryFirst`, each further failure doubling the wait up to `retryLast`.
struct HouseKeepingPlan {
  std::chrono::milliseconds netAssignEvery = std::chrono::minutes(59);
  std::chrono::milliseconds sessionsEvery = std::chrono::minutes(61);
  std::chrono::milliseconds renewEvery = std::chrono::hours(600);
  std::chrono::milliseconds retryFirst = std::chrono::seconds(1);
  std::chrono::milliseconds retryLast = std::chrono::seconds(60);
  // Told of each wait a task begins, with its length (tests follow the schedule through it).
  std::function<void(HouseTask, std::chrono::milliseconds)> onWait;
};

// The running tasks: the two purges (each waits its interval before its first pass), then the
// system token created on the constructing thread, then its renewal task.
class HouseKeeping {
 public:
  explicit HouseKeeping(HouseKeepingPlan plan = {});
  // Stops the tasks between passes and waits for them.
  ~HouseKeeping();
  HouseKeeping(const HouseKeeping&) = delete;
  HouseKeeping& operator=(const HouseKeeping&) = delete;

 private:
  // Waits `d` for `task`; false once the tasks are stopping.
  bool pause(HouseTask task, std::chrono::milliseconds d);
  void purgeLoop(HouseTask task, std::chrono::milliseconds every, const std::function<void()>& pass);
  void renewLoop(bool created);

  const HouseKeepingPlan plan_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Starts the housekeeping of the service with the standard schedule; the tasks run until the
// process ends. Returns once the system token was created, or its creation failed.
void startHouseKeeping();

}  // namespace trov
