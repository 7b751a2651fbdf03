#include "trov/devices/devmon.h"

#include "trov/devices/device_rankbag.h"

namespace trov {

void startDeviceMonitor() { initDeviceIndex(); }

}  // namespace trov
