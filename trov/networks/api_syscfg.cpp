// "/api/syscfg/<ident>/<item>": the configuration feed that schedulers poll. A scheduler that
// proves its token has it filed for calls back to it, then gets what changed since its mark,
// or waits (without a thread) until an event announces a change or its wait runs out.
#include "trov/networks/apis.h"
#include "trov/networks/feed.h"
#include "trov/networks/longpoll.h"
#include "trov/networks/sched_tokens.h"
#include "trov/conf.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "kestlib/scheduler.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace trov {
namespace {

// The longest wait: its reply must still fit the server's write time-out of 60 s.
constexpr std::int64_t kLongestWait = 55;

boost::json::value assignJSON(const std::vector<kestlib::NetSpec>& specs) {
  boost::json::array list;
  for (const auto& spec : specs) list.emplace_back(spec.toJSON());
  return list;
}

class apiSysCfg final : public kestlib::API {
 public:
  apiSysCfg() : API({.A = &cfg.cidrs, .checkArgs = false}) {}

 private:
  void work(kestlib::Call& call) override {
    const restle::Result& args = call.args;
    const std::string ident = args.String("ident");
    const std::string token = args.String("token");
    kestlib::validateScheduler(*db, ident, token);
    // Filed before the item is looked at: a poll of any item makes the scheduler reachable.
    schedulerTokens().Put(ident, token);
    schedulerLastSeen().Touch(ident);

    const std::string item = args.String("item");
    if (item.empty()) kestlib::Emit(400, nullptr, "未提供配置名称");
    const std::int64_t since = args.Integer("updated");
    const std::int64_t wait = std::min(args.Integer("wait"), kLongestWait);
    const std::string key = schedulerKey(ident);

    if (item == "net_auth") {
      authUpdate update = getNetAuth(ident, since);
      if (update.Changed() || wait <= 0) kestlib::Emit(200, update.toJSON(), "OK");
      waitForEvent(
          call, "net_auth:" + key, std::chrono::seconds(wait),
          [ident, since] { kestlib::Emit(200, getNetAuth(ident, since).toJSON(), "OK"); },
          [] { kestlib::Emit(200, boost::json::object(), "OK"); });
      return;
    }
    if (item == "net_assign") {
      auto specs = getNetAssign(ident, since);
      if (!specs.empty() || wait <= 0) kestlib::Emit(200, assignJSON(specs), "OK");
      waitForEvent(
          call, "net_assign:" + key, std::chrono::seconds(wait),
          [ident, since] { kestlib::Emit(200, assignJSON(getNetAssign(ident, since)), "OK"); },
          [] { kestlib::Emit(200, boost::json::array(), "OK"); });
      return;
    }
    if (item == "new_device") kestlib::Emit(200, boost::json::array(), "OK");
    kestlib::Emit(400, nullptr, fmt::format("未知配置名称'{}'", item));
  }
};

}  // namespace

void initApiSysCfg(const restle::RouteTables& tables) {
  startLastSeenPruning();
  auto api = std::make_shared<apiSysCfg>();
  api->Init("/api/syscfg", {
                               {.Memo = "获取系统配置（调度服务专用）"},
                               {.Name = "help", .Type = "bool"},
                               {.Name = "ident", .Required = true, .Position = 1, .Memo = "调度服务标识"},
                               {.Name = "item", .Required = true, .Position = 2, .Memo = "配置名称"},
                               {.Name = "token", .Required = true, .Memo = "调度服务访问令牌"},
                               {.Name = "updated", .Type = "int", .Memo = "最后更新时间戳"},
                               {.Name = "wait", .Type = "int", .Default = std::int64_t{30}, .Memo = "等待时间(秒)"},
                           });
  restle::Register(api, tables);
}

}  // namespace trov
