// The device monitor's start: the index groups of the device store are loaded from their
// folders under the cache path before anything else uses them.
//
//   trov::startDeviceMonitor();   // at start-up, after housekeeping; raises on a bad index
#pragma once

namespace trov {

// Runs initDeviceIndex (device_rankbag.h); raises what it raises, which ends the start-up.
void startDeviceMonitor();

}  // namespace trov
