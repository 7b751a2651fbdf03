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

}  // namespace trov
