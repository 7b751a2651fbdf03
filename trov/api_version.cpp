// "/api/version": the version text of the service under "core" and that of every web front-end
// library under its name.
#include "trov/apis.h"
#include "trov/gui.h"
#include "trov/version.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "platform/json/tree.h"
#include "restle/register.h"

#include <map>
#include <string>

namespace trov {

class apiVersion final : public kestlib::API {
 public:
  apiVersion() : API({.C = true, .checkArgs = false}) {}

 private:
  void work(kestlib::Call&) override {
    std::map<std::string, boost::json::value> versions;
    versions["core"] = "V" + std::string(kVersion) + "." + std::string(kRevision);
    // A library named "core" replaces the service's own entry.
    for (const auto& [name, version] : guiVersions()) versions[name] = version;
    kestlib::Emit(200, platform::json::fromMap(versions), "OK");
  }
};

void initApiVersion(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiVersion>();
  api->Init("/api/version", {
                                {.Memo = "获取系统版本号"},
                                {.Name = "help", .Type = "bool", .Default = false},
                            });
  restle::Register(api, tables);
}

}  // namespace trov
