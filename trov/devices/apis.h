// The start-up functions of the device APIs: each builds its handler's parameter table and
// registers the handler. `trov::registerApis` runs them in a fixed order.
//
//   trov::initApiKestID();                  // on the process-wide route table
//   trov::initApiKestID({&testRouter});     // on a route table of a test
#pragma once

#include "restle/register.h"

namespace trov {

// "/api/kestid": the KestID registry (api_kestid.cpp).
void initApiKestID(const restle::RouteTables& tables = {});

// "/api/device_owner": the owners of devices by KestID (api_device_owner.cpp).
void initApiDeviceOwner(const restle::RouteTables& tables = {});
// "/api/ui/kestid/bom": the BOM numbers registered for a device type (api_ui_kestid_bom.cpp).
void initApiKestidBom(const restle::RouteTables& tables = {});
// "/api/ui/device": a device's number, set at its scheduler and in the store (api_ui_device.cpp).
void initApiDevice(const restle::RouteTables& tables = {});
// "/api/ui/device/mon": the device-monitoring view (api_ui_device_mon.cpp).
void initApiDevMon(const restle::RouteTables& tables = {});

}  // namespace trov
