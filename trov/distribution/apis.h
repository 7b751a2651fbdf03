// The APIs of distribution, each registered at program start by its start-up function
// (trov/apis.cpp calls them in order).
//
//   trov::initApiHardWare();                 // "/api/ui/hardware" on the process-wide table
//   trov::initApiUpdSw({&testRouter});
#pragma once

#include "restle/register.h"

namespace trov {

// "/api/ui/hardware": the firmware version registry (api_hardware.cpp).
void initApiHardWare(const restle::RouteTables& tables = {});
// "/api/ui/hardware/bt", "/rev", "/user", "/vtype": the registry's choice lists
// (api_hardware_bt.cpp, api_hardware_rev.cpp, api_hardware_user.cpp, api_hardware_vtype.cpp).
void initApiHardWareBt(const restle::RouteTables& tables = {});
void initApiHardWareRev(const restle::RouteTables& tables = {});
void initApiHardWareUser(const restle::RouteTables& tables = {});
void initApiHardWareVt(const restle::RouteTables& tables = {});
// "/api/ui/def/hw", "/api/ui/def/sw": the hardware and app product definitions (api_def_hw.cpp,
// api_def_sw.cpp).
void initApiHwDefinition(const restle::RouteTables& tables = {});
void initApiSwDefinition(const restle::RouteTables& tables = {});
// "/api/ui/app/rel": the releases of the apps (api_app_rel.cpp).
void initApiAppRelease(const restle::RouteTables& tables = {});
// "/api/ui/app/pub": the publications of app releases (api_app_pub.cpp).
void initApiAppPublish(const restle::RouteTables& tables = {});
// "/api/upd/sw": the public update check of the apps (api_upd_sw.cpp).
void initApiUpdSw(const restle::RouteTables& tables = {});
// "/api/pub/fw": the schedulers' upgrade tasks and status reports (api_pub_fw.cpp).
void initApiRFw(const restle::RouteTables& tables = {});
// "/api/ui/pub/fw", "/api/ui/pub/fw/net", "/api/ui/pub/fw/upgrade": firmware publishing
// (api_ui_pub_fw.cpp, api_ui_pub_fw_net.cpp, api_ui_pub_fw_upgrade.cpp).
void initApiPubFw(const restle::RouteTables& tables = {});
void initApiFwNet(const restle::RouteTables& tables = {});
void initApiPubFwUpgrade(const restle::RouteTables& tables = {});

}  // namespace trov
