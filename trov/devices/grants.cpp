/*
 * Reads an account's network grants from the database and resolves the network names to device
 * sets through the network index. A caller loads the grants first, then tests one device against
 * them or builds the union of the named sets. Network titles are a separate lookup, kept in a
 * process-wide map behind a shared mutex.
 */
#include "trov/devices/grants.h"

#include "trov/devices/device_rankbag.h"
#include "trov/store.h"

#include "kestlib/reply.h"
#include "rowkit/rows.h"

#include <boost/json/array.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace trov {

namespace {

std::shared_mutex titlesLock;
std::map<std::string, std::string, std::less<>> networkTitles;

}  // namespace

NetAAuth getNetAAuth(std::uint64_t login) {
  NetAAuth auth;
  bool any = false;
  rowkit::FetchRow(db->Query("SELECT a.spec FROM net_auth a JOIN client c ON c.ident=a.ident WHERE c.login=?", login),
                   [&](const rowkit::Record& row) {
                     any = true;
                     std::string spec = row.Str("spec");
                     if (spec == "%") {
                       auth.all = true;
                       // Returning false ends the reading, so rows "lab", "%", "x" give names
                       // {"lab"} with `all` set.
                       return false;
                     }
                     auth.names.push_back(std::move(spec));
                     return true;
                   });
  if (!any) kestlib::Emit(404, boost::json::array(), "您的网络授权为空");
  return auth;
}

rankbag::SetPtr networksUnion(const std::vector<std::string>& names) {
  auto set = rankbag::New();
  for (const auto& name : names) {
    if (auto network = networkIndex().Load(name)) set->Or(*network);
  }
  return set;
}

bool grantsDevice(const NetAAuth& auth, std::uint32_t kestID) {
  if (auth.all) return true;
  for (const auto& name : auth.names) {
    if (auto network = networkIndex().Load(name); network && network->Has(kestID)) return true;
  }
  return false;
}

std::string getNetworkTitle(const std::string& name) {
  {
    std::shared_lock lock(titlesLock);
    if (auto found = networkTitles.find(name); found != networkTitles.end()) return found->second;
  }
  std::optional<std::string> title;
  rowkit::Scan(db->QueryRow("SELECT title FROM net_assign WHERE name=? AND valid=1 LIMIT 1", name), title);
  // The query ran without the lock, so two threads may both ask for a new name and the later one
  // stores its answer over the first. A query that raises never gets here and leaves nothing in
  // the map.
  std::unique_lock lock(titlesLock);
  networkTitles[name] = title.value_or("");
  return title.value_or("");
}

}  // namespace trov
