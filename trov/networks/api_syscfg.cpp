// "/api/syscfg/<ident>/<item>": the configuration feed that schedulers poll. A scheduler that
// proves its token has it filed for calls back to it, then gets what changed since its mark,
// or waits (without a thread) until an event announces a change, changes that writes under way
// held back can be sent, or its wait runs out.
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
#include <functional>

namespace trov {
namespace {

// The longest wait: its reply must still fit the server's write time-out of 60 s.
constexpr std::int64_t kLongestWait = 55;

// A poll woken by an event reads this much after it, so that the change announced (its writer
// committed before it published) lies before the read's millisecond.
constexpr std::chrono::milliseconds kSettle{5};

boost::json::value assignJSON(const assignUpdate& update) {
  boost::json::array list;
  for (const auto& spec : update.specs) list.emplace_back(spec.toJSON());
  return list;
}

// Answers one item's poll with what `read` finds when it holds changes or the poll may not wait
// (changes held back by writes under way are not sent; the mark stays before them). Otherwise
// the poll parks: while changes are held back it reads again until it can send them; after an
// event on `chan` it answers with what it then finds, unless changes are held back still; once
// the wait runs out it answers `idle`, as a poll that found nothing.
template <class Update>
void answerPoll(kestlib::Call& call, const std::string& chan, std::int64_t wait, std::function<Update()> read,
                std::function<boost::json::value(const Update&)> toJSON, boost::json::value idle) {
  Update update = read();
  if (update.Changed() || wait <= 0) kestlib::Emit(200, toJSON(update), "OK");
  parkPoll(call, {.chan = chan,
                  .wait = std::chrono::seconds(wait),
                  .settle = kSettle,
                  .heldBack = update.heldBack,
                  .read =
                      [read, toJSON](bool woken) {
                        Update again = read();
                        PollRead found{.heldBack = again.heldBack};
                        if (again.Changed() || (woken && !again.heldBack)) {
                          found.answer = [reply = toJSON(again)] { kestlib::Emit(200, reply, "OK"); };
                        }
                        return found;
                      },
                  .onTimeout = [idle] { kestlib::Emit(200, idle, "OK"); }});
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
      answerPoll<authUpdate>(
          call, "net_auth:" + key, wait, [ident, since] { return getNetAuth(ident, since); },
          [](const authUpdate& update) { return update.toJSON(); }, boost::json::object());
      return;
    }
    if (item == "net_assign") {
      answerPoll<assignUpdate>(
          call, "net_assign:" + key, wait, [ident, since] { return getNetAssign(ident, since); }, assignJSON,
          boost::json::array());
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
