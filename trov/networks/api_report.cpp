// "/api/report/<ident>": a scheduler reports the state of one of its networks (station and
// camera counts, online state), which is merged into the network's stored properties.
#include "trov/networks/apis.h"
#include "trov/conf.h"
#include "trov/feed_marks.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/prop.h"
#include "kestlib/reply.h"
#include "kestlib/scheduler.h"
#include "rowkit/rowkit.h"

#include <fmt/format.h>

namespace trov {
namespace {

std::optional<std::string> netCheck(const std::optional<restle::Value>& value) {
  if (!value) return "必须以'A:'或'B:'打头";
  const auto& text = std::get<std::string>(*value);
  if (text.size() >= 2 && (text.starts_with("A:") || text.starts_with("B:"))) return std::nullopt;
  return fmt::format("'{}'不是合法的网络名称（必须以'A:'或'B:'打头）", text);
}

class apiReport final : public kestlib::API {
 public:
  apiReport() : API({.A = &cfg.cidrs, .checkArgs = false}) {}

 private:
  void work(kestlib::Call& call) override {
    const restle::Result& args = call.args;
    const std::string ident = args.String("ident");
    kestlib::validateScheduler(*db, ident, args.String("token"));
    const std::string key = args.String("key");
    if (key.empty()) kestlib::Emit(400, nullptr, "未提供项目名");
    if (key != "net_stat") kestlib::Emit(400, nullptr, fmt::format("未知项目名'{}'", key));
    const std::string net = args.String("net");
    const std::string val = args.String("val");

    // The row is read for update in the transaction that writes it, so that two overlapping
    // reports each merge into what the other stored.
    rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
      std::string stored;
      if (!rowkit::Scan(tx.QueryRow("SELECT props FROM net_assign WHERE ident=? AND name=? AND valid=1 FOR UPDATE",
                                    ident, net),
                        stored)) {
        kestlib::Emit(404, nullptr, "网络" + net + "不存在");
      }
      kestlib::Prop props;
      props.Decode(stored);  // stored properties that do not decode answer 500 and write nothing
      kestlib::Prop reported;
      reported.Parse(val, kestlib::PropComma);
      if (props.Merge(reported)) {
        holdFeedWrite(tx);
        tx.Exec("UPDATE net_assign SET props=? WHERE ident=? AND name=? AND valid=1", props.MarshalJSON(), ident, net);
      }
    });
    kestlib::Emit(200, nullptr, "OK");
  }
};

}  // namespace

void initApiReport(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiReport>();
  api->Init("/api/report", {
                               {.Memo = "报告网络状态（调度服务专用）"},
                               {.Name = "help", .Type = "bool"},
                               {.Name = "ident", .Required = true, .Position = 1, .Memo = "调度服务标识"},
                               {.Name = "token", .Required = true, .Memo = "调度服务访问令牌"},
                               {.Name = "net", .Required = true, .Check = netCheck, .Memo = "网络名称"},
                               {.Name = "key", .Required = true, .Memo = "项目名"},
                               {.Name = "val", .Required = true, .Memo = "项目值"},
                           });
  restle::Register(api, tables);
}

}  // namespace trov
