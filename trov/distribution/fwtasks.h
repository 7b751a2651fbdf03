// The time limit of a device's firmware upgrade: a device still upgrading 48 hours after its
// publication has failed. The clock is the system's unless a test sets its own.
//
//   if (row.Int("status") == 3 && trov::upgradeOverdue(row.Time("created"), trov::upgradeClock()())) ...
#pragma once

#include "rowkit/value.h"

#include <chrono>
#include <functional>

namespace trov {

inline constexpr std::chrono::milliseconds kUpgradeTimeLimit{172800000};

// True when more than kUpgradeTimeLimit lies between `created` and `now`.
bool upgradeOverdue(rowkit::TimePoint created, rowkit::TimePoint now);

using UpgradeClock = std::function<rowkit::TimePoint()>;

// The clock of the time limit: the system clock, or the one `setUpgradeClock` installed (an
// empty one restores the system clock). Not for use while requests run.
const UpgradeClock& upgradeClock();
void setUpgradeClock(UpgradeClock clock);

}  // namespace trov
