#include "trov/access/tasks.h"

#include "logra/catch.h"
#include "trov/log.h"
#include "trov/store.h"
#include "trov/access/tokens.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace trov {
namespace {

std::atomic<std::shared_ptr<const std::string>> currentSysToken{std::make_shared<const std::string>()};

// Held by each creation of the system token from its session's opening to its storing: of two
// creations at once, the one that ends the other's session is the one stored last.
std::mutex creating;

bool createLocked() {
  bool created = false;
  logra::Catch([&] {
    auto [token, expiry] = genToken(kestlib::Role(kSystemRoles), kSystemLogin, "", "");
    currentSysToken.store(std::make_shared<const std::string>(std::move(token)));
    created = true;
  });
  return created;
}

}  // namespace

std::string sysToken() { return *currentSysToken.load(); }

std::int64_t purgeNetAssign() {
  auto cutoff = std::chrono::system_clock::now() - std::chrono::days(7);
  std::int64_t removed = db->Exec("DELETE FROM net_assign WHERE valid=0 AND updated<?", cutoff).RowsAffected();
  logger("removed {{ra}} net_assign items", "ra", removed);
  return removed;
}

std::int64_t purgeSessions() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::int64_t removed =
      db->Exec("DELETE FROM tokens WHERE valid<?", now.time_since_epoch().count() - 86400).RowsAffected();
  logger("removed {{cnt}} expired tokens", "cnt", removed);
  return removed;
}

bool createSysToken() {
  std::lock_guard lock(creating);
  return createLocked();
}

std::string liveSysToken() {
  std::lock_guard lock(creating);
  if (std::string token = sysToken(); !token.empty() && sessionLive(token)) return token;
  return createLocked() ? sysToken() : std::string();
}

HouseKeeping::HouseKeeping(HouseKeepingPlan plan) : plan_(std::move(plan)) {
  threads_.emplace_back([this] { purgeLoop(HouseTask::NetAssignPurge, plan_.netAssignEvery, [] { purgeNetAssign(); }); });
  threads_.emplace_back([this] { purgeLoop(HouseTask::SessionPurge, plan_.sessionsEvery, [] { purgeSessions(); }); });
  // On this thread, so that the token exists before the server accepts requests.
  bool created = createSysToken();
  threads_.emplace_back([this, created] { renewLoop(created); });
}

HouseKeeping::~HouseKeeping() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool HouseKeeping::pause(HouseTask task, std::chrono::milliseconds d) {
  if (plan_.onWait) plan_.onWait(task, d);
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

void HouseKeeping::purgeLoop(HouseTask task, std::chrono::milliseconds every, const std::function<void()>& pass) {
  while (pause(task, every)) logra::Catch(pass);
}

void HouseKeeping::renewLoop(bool created) {
  // A failed attempt is retried soon, but never in a tight loop: the wait doubles up to a limit
  // and is back to the renewal interval after the next success.
  std::chrono::milliseconds retry = plan_.retryFirst;
  std::chrono::milliseconds wait = created ? plan_.renewEvery : retry;
  if (!created) retry = std::min(retry * 2, plan_.retryLast);
  while (pause(HouseTask::SysTokenRenewal, wait)) {
    if (createSysToken()) {
      wait = plan_.renewEvery;
      retry = plan_.retryFirst;
    } else {
      wait = retry;
      retry = std::min(retry * 2, plan_.retryLast);
    }
  }
}

void startHouseKeeping() {
  // Never destroyed: the tasks run for the life of the process.
  static HouseKeeping* tasks = new HouseKeeping();
  (void)tasks;
}

}  // namespace trov
