// "/api": every registered route with its purpose, for clients inside the allowed networks. Paths
// below "/api/" that no other handler takes arrive here too.
#include "trov/apis.h"
#include "trov/conf.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "restle/register.h"

#include <boost/json/value_from.hpp>

namespace trov {

class apiManifest final : public kestlib::API {
 public:
  apiManifest() : API({.A = &cfg.cidrs}) {}

 private:
  void work(kestlib::Call&) override { kestlib::Emit(200, boost::json::value_from(restle::Manifest()), "OK"); }
};

void initApiManifest(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiManifest>();
  api->Init("/api", {
                        {.Memo = "获取API清单"},
                        {.Name = "help", .Type = "bool", .Default = false},
                    });
  restle::Register(api, tables);
}

}  // namespace trov
