// Registration of every API of the service at program start, in a fixed order, before the
// command line is read. Each handler file offers its start-up function: it builds the handler's
// parameter table and registers the handler.
//
//   trov::registerApis();                 // on the process-wide route table
//   trov::registerApis({&testRouter});    // on a route table of a test
#pragma once

#include "restle/register.h"

namespace trov {

// Runs every handler's start-up function, in order, on `tables` (the process-wide route table
// when empty). Raises what a start-up function raises: the program must not start then.
void registerApis(const restle::RouteTables& tables = {});

// "/api": the manifest of the registered APIs (api_manifest.cpp).
void initApiManifest(const restle::RouteTables& tables = {});
// "/api/version": the versions of the service and its front-end libraries (api_version.cpp).
void initApiVersion(const restle::RouteTables& tables = {});

}  // namespace trov
