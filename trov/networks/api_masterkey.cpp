// "/api/masterkey": the master key of every configured slot, for the operator's own machines
// (address-controlled, no token: the callers are peers inside the allowed networks). The reply
// carries the keys; the request log never does, as it logs codes and messages only.
#include "trov/networks/apis.h"
#include "trov/conf.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"

#include <boost/json/object.hpp>

#include <map>
#include <string>

namespace trov {
namespace {

class apiMasterKey final : public kestlib::API {
 public:
  apiMasterKey() : API({.A = &cfg.cidrs}) {}

 private:
  void work(kestlib::Call&) override {
    // Members in the order of their names as texts: "10" before "2".
    std::map<std::string, std::string> byName;
    for (const auto& [slot, key] : cfg.IDMgr) byName[std::to_string(slot)] = key;
    boost::json::object keys;
    for (const auto& [name, key] : byName) keys.emplace(name, key);
    kestlib::Emit(200, std::move(keys), "OK");
  }
};

}  // namespace

void initApiMasterKey(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiMasterKey>();
  api->Init("/api/masterkey", {
                                  {.Memo = "获取母密钥配置"},
                                  {.Name = "help", .Type = "bool"},
                              });
  restle::Register(api, tables);
}

}  // namespace trov
