// The device monitor's start. For now only its index store is checked: the aggregator, the
// state updater and the indexes themselves come with the device monitor proper.
//
//   trov::startDeviceMonitor();   // at start-up, after housekeeping; raises on a bad index
#pragma once

#include <string>
#include <vector>

namespace trov {

// The device index groups, each a folder a2s/device/<group> under the cache path.
inline const std::vector<std::string> kDeviceIndexGroups = {"network", "state", "type"};

// Checks the folder of every index group under `cfg.CachePath`: a missing folder is an empty
// group; a folder that cannot be listed, or a file in it that cannot be opened for reading,
// raises. Loads nothing and starts no task yet.
void startDeviceMonitor();

}  // namespace trov
