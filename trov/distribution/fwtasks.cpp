/*
 * Decides whether an upgrade has outlived its time limit, and holds the one replaceable clock that
 * callers read for `now`.
 */
#include "trov/distribution/fwtasks.h"

namespace trov {
namespace {

rowkit::TimePoint systemNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

UpgradeClock& clock() {
  static UpgradeClock current = systemNow;
  return current;
}

}  // namespace

bool upgradeOverdue(rowkit::TimePoint created, rowkit::TimePoint now) {
  // The cast cuts to whole milliseconds, so 172800000.9 ms is not overdue yet and 172800001 ms is.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - created) > kUpgradeTimeLimit;
}

const UpgradeClock& upgradeClock() { return clock(); }

void setUpgradeClock(UpgradeClock c) { clock() = c ? std::move(c) : UpgradeClock(systemNow); }

}  // namespace trov
