/*
 * Turns an account's grant specs into answers about which clients it may name, list or reach, and
 * looks up couriers. Everything about grants starts from grantSpecs, and the specs are then read
 * in two ways: as LIKE patterns against valid networks, or as literal names for the order lists.
 * ClientReach joins both readings and remembers its answers. The check functions throw a 400 reply
 * on refusal, while the reach functions return a bool and leave the reply to their caller.
 */
#include "trov/orders/clients.h"

#include "trov/manufacturing/records.h"
#include "trov/store.h"

#include "kestlib/reply.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace trov {
namespace {

// Grants hang on a client's ident, so the login is resolved through the client table. An unknown
// login and one without grants both give an empty list.
std::vector<std::string> grantSpecs(std::uint64_t login, rowkit::Operator& op) {
  std::vector<std::string> specs;
  for (const auto& row : rowkit::FetchRows(
           op.Query("SELECT a.spec FROM net_auth a JOIN client c ON c.ident=a.ident WHERE c.login=?", login))) {
    specs.push_back(row.Str("spec"));
  }
  return specs;
}

// Whether a valid network `name` matches one of the grant `specs`.
bool grantedClient(const std::string& name, const std::vector<std::string>& specs, rowkit::Operator& op) {
  for (const auto& spec : specs) {
    std::int64_t n = 0;
    // The equality pins the row and LIKE tests the grant against it, so a deleted or invalid
    // network matches no spec, not even "%".
    rowkit::Scan(op.QueryRow("SELECT COUNT(*) FROM net_assign WHERE valid=1 AND name=? AND name LIKE ?", name,
                             grantPattern(spec)),
                 n);
    if (n > 0) return true;
  }
  return false;
}

// The specs walked up to the first "%", which grants every network.
NetAuth netAuthOf(std::vector<std::string> specs) {
  // Specs {"a", "%", "b"} give all=true and specs {"a"}; "b" is dropped, so code that needs every
  // spec must keep the original list.
  NetAuth out;
  for (auto& spec : specs) {
    if (spec == "%") {
      out.all = true;
      break;
    }
    out.specs.push_back(std::move(spec));
  }
  return out;
}

// Whether `client` is one of `names`, compared as the order lists compare them with the client
// column of the orders, in its collation (letter case ignored).
bool oneOf(const std::string& client, const std::vector<std::string>& names, rowkit::Operator& op) {
  std::vector<rowkit::Value> args{client};
  for (const auto& name : names) args.emplace_back(name);
  std::int64_t in = 0;
  // The client binds first and the names after it, so two names need three values. The list must
  // not be empty, as IN () is not valid MySQL; listedClients ensures this by adding the warehouse.
  rowkit::Scan(op.QueryRow("SELECT ? COLLATE utf8mb4_unicode_ci IN (" + rowkit::placeholderList(names.size()) + ")",
                           args),
               in);
  return in == 1;
}

}  // namespace

NetAuth GetNetAuth(std::uint64_t login) {
  std::vector<std::string> specs = grantSpecs(login, *db);
  // After this, a NetAuth without all set holds at least one spec.
  if (specs.empty()) kestlib::Emit(404, nullptr, "您的网络授权为空");
  return netAuthOf(std::move(specs));
}

std::optional<std::vector<std::string>> listedClients(const NetAuth& grants) {
  if (grants.all) return std::nullopt;
  std::vector<std::string> names = grants.specs;
  names.emplace_back(kWarehouse);
  return names;
}

std::string grantPattern(const std::string& spec) {
  std::string pattern;
  for (char c : spec) {
    // The backslash is LIKE's escape character in MySQL. Spec "a_1%" becomes "a\_1%", which
    // matches "a_12" but not "ab12".
    if (c == '\\' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

boost::json::array clientNetworks(std::uint64_t login) {
  boost::json::array out;
  // An account without grants gets an empty array here, not the 404 of GetNetAuth; the order form
  // answers that case with its own 403.
  for (const auto& spec : grantSpecs(login, *db)) {
    for (const auto& row : rowkit::FetchRows(
             db->Query("SELECT name,title FROM net_assign WHERE valid=1 AND name LIKE ?", grantPattern(spec)))) {
      out.push_back(boost::json::object{{"name", row.Str("name")}, {"title", row.Str("title")}});
    }
  }
  return out;
}

void checkClient(const std::string& name, std::uint64_t login, rowkit::Operator& op) {
  if (!grantedClient(name, grantSpecs(login, op), op)) {
    kestlib::Emit(400, nullptr, fmt::format("'{}'不是合法的client", name));
  }
}

bool ClientReach::contains(const std::string& client) {
  if (client == kWarehouse) return true;
  if (auto it = known_.find(client); it != known_.end()) return it->second;
  if (!specs_) specs_ = grantSpecs(login_, op_);
  const std::optional<std::vector<std::string>> listed = listedClients(netAuthOf(*specs_));
  // The tests run from cheapest to dearest: no query under the all-networks grant, one for the
  // listed names, then up to one per spec. With specs {"a", "b%"}, client "b1" fails the literal
  // comparison and passes only if it is a valid network.
  const bool within = !listed || oneOf(client, *listed, op_) || grantedClient(client, *specs_, op_);
  known_.emplace(client, within);
  return within;
}

bool withinClients(const std::string& client, std::uint64_t login, rowkit::Operator& op) {
  // The ClientReach lives for this one call, so nothing is remembered; to test many clients, keep
  // one ClientReach and ask it repeatedly.
  return ClientReach(login, op).contains(client);
}

void checkCourier(const std::string& id, rowkit::Operator& op) {
  std::int64_t n = 0;
  // Status is not tested, so a courier that activeCouriers leaves out is still accepted.
  rowkit::Scan(op.QueryRow("SELECT COUNT(*) FROM courier WHERE id=?", id), n);
  if (n == 0) kestlib::Emit(400, nullptr, fmt::format("'{}'不是合法的courier", id));
}

boost::json::array activeCouriers() {
  boost::json::array out;
  for (const auto& row : rowkit::FetchRows(db->Query("SELECT id,name FROM courier WHERE status=0 ORDER BY seq"))) {
    out.push_back(boost::json::object{{"id", row.Str("id")}, {"name", row.Str("name")}});
  }
  return out;
}

}  // namespace trov
