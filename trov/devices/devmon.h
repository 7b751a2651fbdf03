// The device monitor: the aggregator, which once a minute asks every type-A scheduler that has
// presented a token for the device records changed since its last visit and saves them in the
// device store, and the state updater, which once an hour marks installed devices silent for
// 48 hours as lost contact. Each cycle and pass can also run alone.
//
//   trov::startDeviceMonitor();            // at start-up: the index groups, then both tasks
//   trov::aggregatePass(ident, token);     // one scheduler's pass, failures logged
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace trov {

// (scheduler ident, token) entries, as the register of scheduler tokens gives them.
using TokenEntries = std::vector<std::pair<std::string, std::string>>;

// The most records a page of changes holds; a full page means more may follow.
inline constexpr std::int64_t kPageLimit = 10000;
// Each pass asks again from this long before its mark: records changed meanwhile but stamped
// earlier are not missed.
inline constexpr std::int64_t kRewindMillis = 7200000;
// A device silent for longer than this has lost contact.
inline constexpr std::int64_t kSilenceMillis = 172800000;

// The current time in Unix milliseconds.
std::int64_t unixMillis();

// The progress register: per scheduler ident the highest "updated" taken from it so far. Safe
// for concurrent use.
class Progress {
 public:
  std::optional<std::int64_t> get(const std::string& ident) const;
  void set(const std::string& ident, std::int64_t mark);
  std::map<std::string, std::int64_t> entries() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t> marks_;
};

Progress& progress();

// <cache_path>/a2s/progress.
std::string progressPath();

// The file form of the register: one compact JSON object of ident to mark, its names in
// ascending order, and a line feed.
std::string progressFile(const std::map<std::string, std::int64_t>& marks);

// Copies the entries of the progress file into `progress`; a missing or unreadable file or one
// that is not an object of integers is logged with its call stack and leaves the register
// empty.
void loadProgress();

// Writes `marks` to the progress file through "progress.new", renamed once written. A failure
// is logged with its call stack and leaves the previous file.
void saveProgress(const std::map<std::string, std::int64_t>& marks);

// One scheduler's pass: the scheduler's row of type A, then pages of changes from its mark
// minus two hours (0 when negative), each further page from the highest "updated" of the page
// before, until a page that is not full, a mark past the pass's start, or a full page that
// does not get past its anchor; each record derived and saved, the mark in the register moved
// by the saved records; finally the state, network and type groups saved, and only then the
// register's marks as they stood before the groups were saved: the file never holds a mark
// past records that the group files lack, so a pass cut short by a crash or a failure is
// fetched again from the earlier mark after a restart. "aggregate done" is logged on every way
// out; a failure after it, with its stack, in "a2sa.log". Gives false when the pass failed.
// `now` gives the time in Unix milliseconds.
bool aggregatePass(const std::string& ident, const std::string& token,
                   const std::function<std::int64_t()>& now = unixMillis);

// One cycle: the pass of every entry of `tokens`; a failed pass does not stop the others.
void aggregateCycle(const TokenEntries& tokens, const std::function<std::int64_t()>& now = unixMillis);

// One pass of the state updater over the bucket folders of the device store: a device file
// whose state is not 0 and whose last heartbeat is more than 48 hours before `now` is saved in
// state 2, under the store lock from its reading to its saving; a file that does not read is
// logged and skipped. The state group is saved when a device changed. Raises when the store
// cannot be listed.
void updateDeviceStates(std::int64_t now = unixMillis());

struct DeviceMonitorPlan {
  std::chrono::milliseconds aggregateEvery = std::chrono::minutes(1);
  std::chrono::milliseconds updateEvery = std::chrono::hours(1);
  std::function<std::int64_t()> now = unixMillis;
  // The schedulers to visit in each cycle: by default every entry of `schedulerTokens`.
  std::function<TokenEntries()> tokens;
  // Told after every cycle of the aggregator and every pass of the updater (tests follow them).
  std::function<void()> afterCycle;
  std::function<void()> afterUpdate;
};

// The two running tasks. The aggregator first creates <cache_path>/a2s (a failure is logged and
// tried again before each cycle) and loads the progress register; each waits its interval
// before its first run.
class DeviceMonitor {
 public:
  explicit DeviceMonitor(DeviceMonitorPlan plan = {});
  // Stops the tasks between runs and waits for them.
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

 private:
  bool pause(std::chrono::milliseconds d);
  void aggregateLoop();
  void updateLoop();

  const DeviceMonitorPlan plan_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs initDeviceIndex (device_rankbag.h), whose raise ends the start-up, then starts both
// tasks with the standard plan for the life of the process. In a build with the test hooks
// (test_hooks.h), tests may shorten the aggregator's minute through the environment.
void startDeviceMonitor();

}  // namespace trov
