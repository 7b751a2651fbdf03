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
// "/api/cfg/net": the network registry (api_cfgnet.cpp).
void initApiCfgNet(const restle::RouteTables& tables = {});
// "/api/syscfg": the configuration feed of the schedulers; also starts the pruning of the
// last-seen register (api_syscfg.cpp). The event bus must be started.
void initApiSysCfg(const restle::RouteTables& tables = {});
// "/api/report": the schedulers' network status reports (api_report.cpp).
void initApiReport(const restle::RouteTables& tables = {});

// "/api/ui/nets": the paged, filtered list of networks (api_ui_nets.cpp).
void initApiNets(const restle::RouteTables& tables = {});
// "/api/ui/nets/topology": a network's topology from its scheduler (api_ui_topo.cpp).
void initApiTopology(const restle::RouteTables& tables = {});
// "/api/ui/node": the nodes of a type-B network at its scheduler (api_ui_node.cpp).
void initApiNode(const restle::RouteTables& tables = {});
// "/api/ui/node/summary": the node statistics of a network (api_ui_node_summary.cpp).
void initApiUINodeSummary(const restle::RouteTables& tables = {});
// "/api/b2s": the address of a type-B network's scheduler (api_b2s.cpp).
void initApiB2Sched(const restle::RouteTables& tables = {});
// "/api/cfg/net/xfer": hands type-B networks to another owner (api_cfgnetx.cpp).
void initApiCfgNetXfer(const restle::RouteTables& tables = {});
// "/api/cfg/cli": reads, creates and changes user accounts and their grants (api_cfgcli.cpp).
void initApiCfgCli(const restle::RouteTables& tables = {});

}  // namespace trov
