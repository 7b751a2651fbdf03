// The start-up functions of the network and scheduler APIs: each builds its handler's
// parameter table and registers the handler. `trov::registerApis` runs them in a fixed order.
//
//   trov::initApiCfgSvr();                  // on the process-wide route table
//   trov::initApiCfgSvr({&testRouter});     // on a route table of a test
#pragma once

#include "restle/register.h"

namespace trov {

// "/api/cfg/svr": the scheduler registry (api_cfgsvr.cpp).
void initApiCfgSvr(const restle::RouteTables& tables = {});
// "/api/masterkey": the configured master keys, for clients of the allowed networks
// (api_masterkey.cpp).
void initApiMasterKey(const restle::RouteTables& tables = {});

// "/api/ui/nets": the paged, filtered list of networks (api_ui_nets.cpp).
void initApiNets(const restle::RouteTables& tables = {});
// "/api/ui/nets/topology": a network's topology from its scheduler (api_ui_topo.cpp).
void initApiTopology(const restle::RouteTables& tables = {});

}  // namespace trov
