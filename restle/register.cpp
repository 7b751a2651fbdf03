/*
 * Refuses a handler that is missing or not ready, mounts one shared serving closure on each target
 * table, and then files the first route with its purpose in a process-wide map that the manifest
 * reader copies out. Mounting comes before filing, so a mount that raises leaves the manifest
 * untouched, while routes mounted earlier in that call stay mounted. One mutex guards the map for
 * both filing and reading; mounting runs outside it.
 */
#include "restle/register.h"

#include "restle/exception.h"

#include <boost/core/demangle.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <mutex>
#include <typeinfo>

namespace restle {
namespace {

// The manifest map: filled during start-up, read by Manifest().
struct ManifestMap {
  std::mutex mutex;
  std::map<std::string, std::string> purposes;
};

ManifestMap& manifestMap() {
  // Never destroyed: handlers may still be asked for the manifest while the process exits.
  static ManifestMap* map = new ManifestMap;
  return *map;
}

}  // namespace

void Register(std::shared_ptr<Handler> handler, const RouteTables& tables) {
  if (!handler) internal::raise("restle: no handler to register");
  if (!handler->Ready()) {
    // typeid on a reference to a polymorphic object gives its dynamic type, so the message names
    // the derived class.
    const Handler& h = *handler;
    internal::raise("restle: handler " + boost::core::demangle(typeid(h).name()) + " not initialized");
  }
  RouteTables targets = tables;
  if (targets.empty()) targets.push_back(&platform::httpd::defaultRouter());
  std::vector<std::string> routes = handler->Routes();
  // The closure holds its own shared_ptr, so the handler lives as long as a table keeps a copy.
  platform::httpd::HandlerFunc serve = [handler](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
    handler->ServeHTTP(w, r);
  };
  for (auto* table : targets) {
    for (const auto& route : routes) table->mount(route, serve);
  }
  if (routes.empty()) return;
  auto& manifest = manifestMap();
  std::lock_guard lock(manifest.mutex);
  manifest.purposes.insert_or_assign(routes.front(), handler->Purpose());
}

std::vector<HandlerInfo> Manifest() {
  auto& manifest = manifestMap();
  std::lock_guard lock(manifest.mutex);
  std::vector<HandlerInfo> rows;
  rows.reserve(manifest.purposes.size());
  for (const auto& [route, purpose] : manifest.purposes) rows.push_back({route, purpose});
  return rows;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const HandlerInfo& info) {
  boost::json::object row;
  row["route"] = info.Route;
  row["purpose"] = info.Purpose;
  out = std::move(row);
}

}  // namespace restle
