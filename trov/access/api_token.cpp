// "/api/token": a valid token swapped for a new one of the same session data with a fresh life.
#include "trov/access/apis.h"
#include "trov/access/tokens.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"

#include <boost/json/object.hpp>

namespace trov {
namespace {

class apiToken final : public kestlib::API {
 public:
  apiToken() : API({.C = true}) {}

 private:
  void work(kestlib::Call& call) override {
    auto [token, expiry] = updToken(call.args.String("t"));
    boost::json::object data;
    data["expire"] = std::chrono::duration_cast<std::chrono::milliseconds>(expiry.time_since_epoch()).count();
    data["token"] = token;
    kestlib::Emit(200, std::move(data), "OK");
  }
};

}  // namespace

void initApiToken(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiToken>();
  api->Init("/api/token", {
                              {.Memo = "获取新访问令牌（原令牌不会被注销）"},
                              {.Name = "t", .Required = true, .Memo = "访问令牌"},
                              {.Name = "help", .Type = "bool"},
                          });
  restle::Register(api, tables);
}

}  // namespace trov
