// "/api/ui/node/summary": the node statistics of a type-B network as its scheduler reports
// them; the scheduler's envelope is the reply.
#include "trov/networks/apis.h"
#include "trov/networks/sched_addr.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"

#include <re2/re2.h>

#include <string>

namespace trov {
namespace {

// The read-only companion of the node view: it checks the role and the network's form, finds the
// scheduler and relays its answer without looking into it.
class apiUINodeSummary final : public kestlib::API {
 public:
  apiUINodeSummary() : API({.C = true, .T = true}), networkPattern_(R"(^B:\d+$)") {}

 private:
  void work(kestlib::Call& call) override {
    // Developers are named here beside customers, whereas the view that also adds and removes
    // nodes names customers alone.
    if (!kestlib::Role(call.caller.value).Is(kestlib::RoleDeveloper | kestlib::RoleCustomer)) {
      kestlib::Emit(403, nullptr, "您没有管理节点的权限");
    }
    const std::string network = call.args.String("network");
    // Only a network that was given is checked. An empty one goes on to the address lookup and is
    // sent to the scheduler as an empty "network".
    if (!network.empty() && !RE2::FullMatch(network, networkPattern_)) {
      kestlib::Emit(400, nullptr, "network的值为空或者不合法");
    }
    SchedulerLogin at = getSchedulerAddr(call.args.String("t"), network);
    relayFromScheduler(
        at, {.path = {"api", "node", "summary"}, .query = {{"network", network}}, .timeout = kViewCallTimeout});
  }

  // Matches "B:" followed by at least one digit; compiled once and shared by the requests.
  const RE2 networkPattern_;
};

}  // namespace

void initApiUINodeSummary(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiUINodeSummary>();
  api->Init("/api/ui/node/summary", {
                                        {.Memo = "获取网路下节点数据统计"},
                                        {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                        {.Name = "network", .Memo = "网络标识"},
                                        {.Name = "help", .Type = "bool"},
                                    });
  restle::Register(api, tables);
}

}  // namespace trov
