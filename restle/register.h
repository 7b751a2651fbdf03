// Mounting API handlers on route tables at program start, and the manifest of what was mounted.
//
//   auto api = std::make_shared<apiVersion>();  api->Init("/api/version", table);
//   restle::Register(api);   // on the process-wide table; "/api/version" joins restle::Manifest()
#pragma once

#include "restle/handler.h"

#include "platform/httpd/router.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <memory>
#include <string>
#include <vector>

namespace restle {

// The route tables a handler is mounted on; an empty list means the HTTP server's process-wide
// table, platform::httpd::defaultRouter().
using RouteTables = std::vector<platform::httpd::Router*>;

// Mounts every route of `handler`'s Routes() on every table of `tables` and files its first
// route with its purpose in the manifest (a later filing of a route replaces the purpose).
// Raises restle::exception "restle: handler <type> not initialized" when the handler is not
// ready, and the route table's error when a route is mounted on a table already.
void Register(std::shared_ptr<Handler> handler, const RouteTables& tables = {});

// One manifest row; as JSON a record {"route", "purpose"} in that order.
struct HandlerInfo {
  std::string Route;
  std::string Purpose;
  bool operator==(const HandlerInfo&) const = default;
};

// Every filed route with its purpose, sorted by route in byte order.
std::vector<HandlerInfo> Manifest();

// The JSON form of a manifest row, for boost::json::value_from.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const HandlerInfo& info);

}  // namespace restle
