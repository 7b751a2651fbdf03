// "/api/ui/device": sets a device's number (its property "usersn") at the scheduler that serves
// the device's network and, once that scheduler took it, in the device store.
#include "trov/devices/apis.h"

#include "trov/devices/a2s.h"
#include "trov/devices/cache.h"
#include "trov/devices/device.h"
#include "trov/devices/grants.h"
#include "trov/networks/sched_tokens.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "kestlib/scheduler.h"
#include "rowkit/rows.h"

namespace trov {
namespace {

class apiDevice final : public kestlib::API {
 public:
  apiDevice() : API({.C = true, .G = true, .T = true, .method = "POST"}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/device/monitoring")) kestlib::Emit(403, nullptr, "您无权监控设备状态");
    const std::string number = call.args.String("dev_no");
    // The number travels in the comma form of properties, where a comma would end it.
    if (number.find(',') != std::string::npos) kestlib::Emit(400, nullptr, "设备编号不能包含逗号");
    auto kestID = sn2KestID().Get(call.args.String("dev_sn"));
    if (!kestID) kestlib::Emit(400, nullptr, "无效的dev_sn");
    if (!grantsDevice(getNetAAuth(call.caller.login()), *kestID)) kestlib::Emit(403, nullptr, "您无权查看改设备");
    device record = loadDevice(*kestID);

    rowkit::Records rows = rowkit::FetchRows(
        db->Query("SELECT s.ident,s.host,s.http_port FROM scheduler s JOIN net_assign n ON n.ident=s.ident "
                  "WHERE n.name=? AND n.valid=1 LIMIT 1",
                  record.Network));
    if (rows.empty()) kestlib::Emit(400, nullptr, "错误的数据，无法找到对应的a2s");
    kestlib::SchedulerAddr at = kestlib::schedulerAddr(rows.front());
    auto token = schedulerTokens().Get(at.ident);
    if (!token) kestlib::Emit(400, nullptr, "错误的数据，无法连接到对应的a2s");

    kestlib::HttpReply answer = a2s::setDeviceNumber(at, *token, record.Network, *kestID, number);
    if (answer.Code == 200) {
      // The record as it is now: the aggregator may have saved a newer one meanwhile.
      StoreLock held;
      device current = loadDevice(*kestID);
      current.UserSN = number;
      current.Save(held);
    }
    kestlib::relay(std::move(answer));
  }
};

}  // namespace

void initApiDevice(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiDevice>();
  api->Init("/api/ui/device", {
                                  {.Memo = "设置设备编号"},
                                  {.Name = "help", .Type = "bool"},
                                  {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                  {.Name = "dev_sn", .Required = true, .Memo = "SN编号"},
                                  {.Name = "dev_no", .Required = true, .Memo = "设备编号"},
                              });
  restle::Register(api, tables);
}

}  // namespace trov
