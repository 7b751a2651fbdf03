// The clients an order may name: the caller's granted networks (grants are LIKE patterns over
// network names, "%" alone meaning every network) and the couriers; and the clients whose
// orders and devices a caller may reach. The checks read on the caller's transaction when it
// has one (`op`), never on a second connection of the pool.
//
//   trov::NetAuth grants = trov::GetNetAuth(login);        // raises 404 without any grant
//   trov::checkClient(name, login, tx);                     // raises 400 unless granted
//   if (!trov::withinClients(order.Client, login, tx)) ...  // an order the caller may not reach
//   boost::json::array form = trov::clientNetworks(login);   // [{"name", "title"}, ...]
#pragma once

#include "rowkit/operator.h"

#include <boost/json/array.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trov {

struct NetAuth {
  bool all = false;                // a grant "%" came before any other spec was left unread
  std::vector<std::string> specs;  // the specs before it, or all of them
};

// The grant specs of the account of `login`, in the database's order; raises {404, null,
// "您的网络授权为空"} when it has none.
NetAuth GetNetAuth(std::uint64_t login);

// The clients whose orders the order lists show to a caller with `grants`: every client under
// the all-networks grant (none given), otherwise the clients its specs name as they are (a spec
// is no pattern here) and the warehouse.
std::optional<std::vector<std::string>> listedClients(const NetAuth& grants);

// A grant spec as a LIKE pattern: "%" stays the wildcard, "_" and "\" match only themselves.
std::string grantPattern(const std::string& spec);

// The valid networks matching the grants of `login`, {"name", "title"}, one per matching grant,
// grant by grant in the database's order.
boost::json::array clientNetworks(std::uint64_t login);

// Raises {400, null, "'<name>'不是合法的client"} unless a valid network `name` matches a grant
// of `login`; read on `op`.
void checkClient(const std::string& name, std::uint64_t login, rowkit::Operator& op);

// The clients within reach of one caller: those whose orders, the repairs of their repair
// orders and the devices they hold the caller may read and move. A client is within reach when
// it is the warehouse, when `checkClient` accepts it, or when the order lists show its orders
// to the caller (`listedClients`, so that a network deleted since stays reachable to whoever
// lists its orders). The grants are read on `op` once, at the first client asked about that is
// not the warehouse; each answer is kept for the next question.
class ClientReach {
 public:
  ClientReach(std::uint64_t login, rowkit::Operator& op) : login_(login), op_(op) {}

  bool contains(const std::string& client);

 private:
  std::uint64_t login_;
  rowkit::Operator& op_;
  std::optional<std::vector<std::string>> specs_;  // every grant spec, in the database's order
  std::map<std::string, bool> known_;
};

// Whether `client` lies within the reach of `login` (`ClientReach`); read on `op`.
bool withinClients(const std::string& client, std::uint64_t login, rowkit::Operator& op);

// Raises {400, null, "'<id>'不是合法的courier"} unless a courier of that id exists; read on `op`.
void checkCourier(const std::string& id, rowkit::Operator& op);

// The couriers of status 0 by their order, {"id", "name"}.
boost::json::array activeCouriers();

}  // namespace trov
