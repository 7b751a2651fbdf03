// "/api/ui/order": shipping orders; GET gives the form (and an order), POST creates one from a
// device workbook or edits one, writing tracking records and, once an order is received, starting
// the registration or removal of its devices after the commit.
#include "trov/orders/apis.h"
#include "trov/orders/clients.h"
#include "trov/orders/order.h"
#include "trov/orders/order_tasks.h"

#include "trov/access/user.h"
#include "trov/manufacturing/documents.h"
#include "trov/manufacturing/objects.h"
#include "trov/manufacturing/records.h"
#include "trov/oplog.h"
#include "trov/row_turns.h"
#include "trov/store.h"
#include "trov/upload_store.h"

#include "kestlib/api.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "platform/xlsx/workbook.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

namespace trov {
namespace {

constexpr const char* kTemplate = "发货订单模板.xlsx";
constexpr const char* kFormatError = "设备文件格式不对，请参考模板文件";

// The serials of the device workbook `name` of the upload store: the first cells of the first
// sheet below the header "sn".
std::vector<std::string> parseDevice(const std::string& name) {
  if (!inUploadStore(name)) kestlib::Emit(404, nullptr, "设备文件不存在（未上传？）");
  platform::xlsx::Workbook book = platform::xlsx::Workbook::open(uploadStorePath(name), {}, name);
  if (book.sheets().empty()) kestlib::Emit(400, nullptr, kFormatError);
  platform::xlsx::Rows rows = book.rows(book.sheets().front());
  if (rows.empty() || rows.front().empty() || boost::algorithm::to_lower_copy(std::string(rows.front().front())) != "sn") {
    kestlib::Emit(400, nullptr, kFormatError);
  }
  std::vector<std::string> serials;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].empty() || rows[i].front().empty()) kestlib::Emit(400, nullptr, kFormatError);
    serials.emplace_back(rows[i].front());
  }
  return serials;
}

boost::json::value form(const restle::Result& args, std::uint64_t login) {
  boost::json::array clients = clientNetworks(login);
  if (clients.empty()) kestlib::Emit(403, nullptr, "您没有被分配任何客户（网络）");
  clients.push_back(boost::json::object{{"name", kWarehouse}, {"title", kWarehouseName}});
  getObject(std::string("order/") + kTemplate, uploadStorePath(kTemplate));
  boost::json::object data{{"clients", clients},
                           {"couriers", activeCouriers()},
                           {"order", boost::json::object()},
                           {"template", downloadLink(kTemplate)}};
  if (const std::int64_t id = args.Integer("id"); id > 0) {
    std::optional<Order> order = GetOrder(id, kShippingOrder, login);
    if (!order) kestlib::Emit(404, nullptr, fmt::format("订单'{}'不存在", id));
    if (!order->Resources.empty()) {
      getObject(fmt::format("order/{}/{}", order->ID, order->Resources), uploadStorePath(order->Resources));
      order->Download = downloadLink(order->Resources);
    }
    data["order"] = boost::json::value_from(*order);
  }
  return data;
}

// The task a saved order makes due: none, or whether it is the removal.
struct DueTask {
  bool due = false;
  bool removal = false;
  std::int64_t order = 0;
};

void save(const restle::Result& args, const std::vector<std::string>& serials, std::uint64_t login, LoggedOp& op,
          DueTask& task) {
  rowkit::Tx& tx = op.tx;
  boost::json::object log;
  Order order{.Type = kShippingOrder};
  std::string message;
  const std::int64_t id = args.Integer("id");
  const std::string file = args.String("file");
  if (id > 0) {
    log["action"] = "update";
    log["id"] = id;
    std::optional<Order> stored = GetOrderForEdit(id, kShippingOrder, login, tx);
    if (!stored) kestlib::Emit(400, nullptr, fmt::format("订单'{}'不存在", id));
    if (stored->Status > 1) kestlib::Emit(200, nullptr, "订单已结束，不可修改");
    order = std::move(*stored);
    if (args.Has("status")) {
      order.Status = args.Integer("status");
      log["status"] = order.Status;
    }
    message = fmt::format("订单'{}'已更新", id);
  } else {
    log["action"] = "create";
    if (file.empty()) kestlib::Emit(400, nullptr, "新建订单时必须上传文件");
    order.Status = 1;
  }
  if (args.Has("client")) {
    const std::string client = args.String("client");
    if (client != kWarehouse) checkClient(client, login, tx);
    order.Client = client;
    order.ClientName = GetClientName(client, tx);
    log["client"] = client;
  }
  // A shipping order names where its devices go; without a client its receipt would mark them
  // shipped to nobody.
  if (order.Client.empty()) kestlib::Emit(400, nullptr, "客户不能为空");
  if (!serials.empty()) {
    boost::json::array devices;
    std::vector<OrderItem> items;
    for (const auto& serial : serials) {
      devices.push_back(boost::json::string(serial));
      items.push_back({.Serial = serial});
    }
    log["devices"] = devices;
    if (auto refusal = order.SetItem(items, login, tx)) kestlib::Emit(400, nullptr, *refusal);
  }
  if (order.Items.empty()) kestlib::Emit(400, nullptr, "订单至少应有一台设备");
  if (const std::string courier = args.String("courier"); !courier.empty()) {
    checkCourier(courier, tx);
    order.Courier = courier;
    log["courier"] = courier;
  }
  if (args.Has("waybill")) {
    order.Waybill = args.String("waybill");
    log["waybill"] = order.Waybill;
  }
  if (args.Has("memo")) {
    order.Memo = args.String("memo");
    log["memo"] = order.Memo;
  }
  if (!file.empty()) {
    order.Resources = file;
    order.FileGiven = true;
  }
  // The receipt of a stored order moves its devices' inventory rows: their turns come first.
  if (id > 0 && order.Status == 2) requireRowTurns(serialKeys(order.ItemSerials()));
  if (order.Status == 2) {
    if (auto refusal = order.checkHolders(login, tx)) kestlib::Emit(400, nullptr, *refusal);
  }
  order.Save(tx);
  const std::string creator = GetUser(login, tx).ident;
  std::vector<ProduceRecord> records;
  if (id <= 0) {
    for (const auto& item : order.Items) {
      records.push_back({.Serial = item.Serial, .Operate = "发货", .Memo = "发货到" + order.ClientName, .Creator = creator});
    }
    message = fmt::format("订单'{}'已创建", order.ID);
    log["id"] = order.ID;
  }
  DueTask due;
  if (order.Status == 2) {
    for (const auto& item : order.Items) {
      records.push_back({.Serial = item.Serial, .Operate = "收货", .Memo = order.ClientName + "已收货", .Creator = creator});
    }
    due = {.due = true, .removal = order.Client == kWarehouse, .order = order.ID};
  }
  AddRecord(records, tx);
  op.start(login, OP_DEVICE_ORD, log);
  task = due;  // due only once the log row is open: the reply then commits
  kestlib::Emit(200, nullptr, message);
}

}  // namespace

class apiPlaceOrder final : public kestlib::API {
 public:
  apiPlaceOrder() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/orders/ship")) kestlib::Emit(403, nullptr, "您无权下单或查看订单");
    const std::uint64_t login = call.caller.login();
    if (call.r.method == "GET") kestlib::Emit(200, form(call.args, login), "OK");
    if (call.r.method != "POST") kestlib::Emit(405, nullptr, "method not allowed");
    std::vector<std::string> serials;
    if (const std::string file = call.args.String("file"); !file.empty()) {
      serials = parseDevice(file);
      if (serials.empty()) kestlib::Emit(400, nullptr, "订单至少应有一台设备");
    }
    DueTask task;
    auto saving = [&](LoggedOp& op) { save(call.args, serials, login, op, task); };
    // The turns of the order and, for its receipt, of the devices the workbook names (those of
    // a receipt without one are learnt from the stored order).
    std::vector<std::string> keys;
    if (const std::int64_t id = call.args.Integer("id"); id > 0) keys.push_back(orderKey(id));
    if (call.args.Has("status") && call.args.Integer("status") == 2) {
      const std::vector<std::string> devices = serialKeys(serials);
      keys.insert(keys.end(), devices.begin(), devices.end());
    }
    try {
      withRowTurns(keys, [&] {
        // Only a named file is uploaded, inside the transaction.
        if (call.args.String("file").empty()) {
          runLogged(*db, saving);
        } else {
          runLoggedWithObjectStore(saving);
        }
      });
    } catch (const kestlib::HttpReply&) {
      // runLogged commits before it raises the reply of an opened log row again.
      if (task.due) startOrderTask(task.order, task.removal);
      throw;
    }
  }
};

void initApiPlaceOrder(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiPlaceOrder>();
  api->Init("/api/ui/order", {
                                 {.Memo = "下单或修改订单"},
                                 {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                 {.Name = "id", .Type = "int", .Memo = "订单ID"},
                                 {.Name = "client", .Memo = "客户名称"},
                                 {.Name = "courier", .Memo = "快递公司标识"},
                                 {.Name = "waybill", .Memo = "运单编号"},
                                 {.Name = "file", .Memo = "设备文件名"},
                                 {.Name = "memo", .Memo = "备注"},
                                 {.Name = "status", .Type = "int", .Memo = "订单状态"},
                                 {.Name = "help", .Type = "bool"},
                             });
  restle::Register(api, tables);
}

}  // namespace trov
