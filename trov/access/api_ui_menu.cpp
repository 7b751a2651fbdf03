// "/api/ui/menu": the menu tree of the front-end `tag` that the caller's roles may see.
#include "trov/access/apis.h"
#include "trov/access/menu.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"

#include <optional>
#include <string>

namespace trov {
namespace {

// Called without a value it returns the hint of accepted tags; with one, nullopt accepts the tag
// and a text refuses it, so "ERP" in capitals is refused.
std::optional<std::string> knownTag(const std::optional<restle::Value>& value) {
  if (!value) return "'erp'或'tanwick'";
  const std::string& tag = std::get<std::string>(*value);
  if (tag == "erp" || tag == "tanwick") return std::nullopt;
  return "系统标识必须是'erp'或'tanwick'";
}

// Works only once the parameter checks have passed, so `tag` is one of the two known front-ends by
// then.
class apiUIMenu final : public kestlib::API {
 public:
  apiUIMenu() : API({.C = true, .G = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    std::vector<menuTree> roots = getMainMenu(call.caller.value, call.args.String("tag"));
    // Emit raises the reply and does not return, so a caller whose roles open no menu gets data
    // null, and the tree below is built from at least one root.
    if (roots.empty()) kestlib::Emit(200, nullptr, "OK");
    kestlib::Emit(200, menuJson(roots), "OK");
  }
};

}  // namespace

void initApiUIMenu(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiUIMenu>();
  api->Init("/api/ui/menu", {
                                {.Memo = "获取管理界面主菜单（目录树）"},
                                {.Name = "help", .Type = "bool"},
                                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                {.Name = "tag", .Required = true, .Check = knownTag, .Memo = "系统标识"},
                            });
  restle::Register(api, tables);
}

}  // namespace trov
