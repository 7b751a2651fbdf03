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

}  // namespace trov
