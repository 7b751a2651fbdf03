// "/api/auth": for a peer that received a token from a user, the login, name and roles the
// token stands for.
#include "trov/access/apis.h"
#include "trov/access/tokens.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace trov {
namespace {

// Answers from what the token check has already put in call.caller, so work reads no database and
// needs no login logic. The roles are the captions of the caller value, listed in the order
// Caption gives them.
class apiAuth final : public kestlib::API {
 public:
  apiAuth() : API({.T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const std::uint64_t caller = call.caller.value;
    boost::json::array roles;
    for (const std::string& caption : kestlib::Role(caller).Caption()) roles.emplace_back(caption);
    boost::json::object data;
    // The masked value is the login; uid below keeps the bits the mask drops. Both go out as
    // strings, since a JSON reader using doubles loses digits above 2^53.
    data["login"] = std::to_string(caller & kSessionBits);
    data["name"] = call.caller.name;
    data["role"] = std::move(roles);
    data["uid"] = std::to_string(caller);
    kestlib::Emit(200, std::move(data), "OK");
  }
};

}  // namespace

void initApiAuth(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiAuth>();
  api->Init("/api/auth", {
                             {.Memo = "验证访问令牌"},
                             {.Name = "t", .Required = true, .Memo = "需验证的访问令牌"},
                             {.Name = "help", .Type = "bool"},
                         });
  restle::Register(api, tables);
}

}  // namespace trov
