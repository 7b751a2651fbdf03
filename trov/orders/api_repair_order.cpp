// "/api/repair/order": repair orders; GET gives the form (and an order with its summary), POST
// creates or edits one, writing tracking records when the devices are sent back and received
// and one pending repair record per device at the receipt.
#include "trov/orders/apis.h"
#include "trov/orders/clients.h"
#include "trov/orders/order.h"
#include "trov/orders/repair.h"

#include "trov/access/user.h"
#include "trov/manufacturing/records.h"
#include "trov/oplog.h"
#include "trov/row_turns.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "kestlib/unserved.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace trov {
namespace {

// Builds the answer to a GET: the choices for the form and, for a positive id, the stored order
// with its summary. Otherwise `order` stays an empty object and `summary` is absent.
boost::json::value form(const restle::Result& args, std::uint64_t login) {
  boost::json::array clients = clientNetworks(login);
  // Comes before the order is read, so a caller without clients is refused even when asking for an
  // existing order.
  if (clients.empty()) kestlib::Emit(403, nullptr, "您没有被分配任何客户（网络）");
  boost::json::array couriers = activeCouriers();
  // "self" is not among the stored couriers; `save` accepts it by this same id without calling
  // checkCourier.
  couriers.push_back(boost::json::object{{"id", "self"}, {"name", "自带"}});
  boost::json::object data{{"clients", clients}, {"couriers", couriers}, {"order", boost::json::object()}};
  if (const std::int64_t id = args.Integer("id"); id > 0) {
    std::optional<Order> order = GetOrder(id, kRepairOrder, login);
    if (!order) kestlib::Emit(404, nullptr, fmt::format("'{}'订单不存在", id));
    data["order"] = boost::json::value_from(*order);
    data["summary"] = order->Summary();
  }
  return data;
}

// Whether a save with `args` names item files, which it uploads inside its transaction.
bool storesFiles(const restle::Result& args) {
  // Decoded here ahead of `save`, because the object store's turn must be taken before the
  // transaction opens. One item with a file is enough.
  try {
    const std::vector<OrderItem> items = decodeOrderItems(args.String("items"));
    return std::any_of(items.begin(), items.end(), [](const OrderItem& item) { return item.FileGiven; });
  } catch (const std::exception&) {
    return false;  // the save refuses the text itself
  }
}

// Merges the request into a new or stored order, saves it and writes the records that follow from
// its status. It ends by a raise: replies before op.start roll everything back, while the last
// one, after op.start, commits the order, its records and the log row together.
void save(const restle::Result& args, std::uint64_t login, LoggedOp& op) {
  rowkit::Tx& tx = op.tx;
  boost::json::object log;
  Order order{.Type = kRepairOrder};
  std::string message;
  const std::int64_t id = args.Integer("id");
  if (id < 1) {
    log["action"] = "create";
  } else {
    log["action"] = "update";
    log["id"] = id;
    std::optional<Order> stored = GetOrderForEdit(id, kRepairOrder, login, tx);
    if (!stored) kestlib::Emit(400, nullptr, fmt::format("订单'{}'不存在", id));
    // The code is 200, but the log row is not open yet, so the transaction is rolled back and the
    // attempt is not logged.
    if (stored->Status > 1) kestlib::Emit(200, nullptr, "订单已结束，不可修改");
    order = std::move(*stored);
    message = fmt::format("订单'{}'已更新", id);
  }
  // A field left out of the request keeps its stored value, while one given empty overwrites it.
  // The same holds for courier, waybill and memo below.
  if (args.Has("client")) {
    const std::string client = args.String("client");
    if (!client.empty()) checkClient(client, login, tx);
    order.Client = client;
    order.ClientName = GetClientName(client, tx);
    log["client"] = client;
  }
  // Looks at the merged order: an edit may leave the client out, but an empty client given to
  // clear it is refused here.
  if (order.Client.empty()) kestlib::Emit(400, nullptr, "客户不能为空");
  // Empty text counts as not given, so an edit cannot clear the items; a stored order keeps those
  // it has.
  if (const std::string text = args.String("items"); !text.empty()) {
    std::vector<OrderItem> items = decodeOrderItems(text);
    boost::json::array devices;
    for (const auto& item : items) devices.push_back(boost::json::string(item.Serial));
    log["devices"] = devices;
    // Every file name is checked before SetItem gets the list, so one bad name refuses the whole
    // save.
    for (const auto& item : items) {
      if (!item.Resources.empty()) kestlib::requirePlainFileName(item.Resources);
    }
    if (auto refusal = order.SetItem(items, login, tx)) kestlib::Emit(400, nullptr, *refusal);
  }
  if (order.Items.empty()) kestlib::Emit(400, nullptr, "至少要选择一个产品");
  if (args.Has("courier")) {
    const std::string courier = args.String("courier");
    if (!courier.empty() && courier != "self") checkCourier(courier, tx);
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
  // Set only when this request changes the status to 1. Going from 0 to 1 writes the sending
  // records; saving an order already at 1 with status 1 does not write them again.
  bool sentBack = false;
  if (args.Has("status")) {
    const std::int64_t status = args.Integer("status");
    log["status"] = status;
    if (status != order.Status) {
      order.Status = status;
      sentBack = status == 1;
    }
  }
  // The items go through SetItem once more under the new status, which also covers stored items
  // that this request did not send. The copy keeps the argument apart from the order being
  // changed.
  if (sentBack) {
    std::vector<OrderItem> own = order.Items;
    if (auto refusal = order.SetItem(own, login, tx)) kestlib::Emit(400, nullptr, *refusal);
  }
  // A stored order above 1 was refused earlier, so one that is at 2 here was moved there by this
  // request. The receipt's records below are therefore written once per order.
  if (order.Status == 2) {
    if (auto refusal = order.checkHolders(login, tx)) kestlib::Emit(400, nullptr, *refusal);
  }
  // The receipt of a stored order moves its devices' inventory rows: their turns come first.
  if (id >= 1 && order.Status == 2) requireRowTurns(serialKeys(order.ItemSerials()));
  order.Save(tx);
  // A new order's id is known only after Save, so its message and log entry are completed here.
  if (id < 1) {
    message = fmt::format("订单'{}'已创建", order.ID);
    log["id"] = order.ID;
  }
  const std::string creator = GetUser(login, tx).ident;
  std::vector<ProduceRecord> records;
  if (sentBack) {
    for (const auto& item : order.Items) {
      records.push_back({.Serial = item.Serial, .Operate = "维修发货",
                         .Memo = fmt::format("从{}发回", order.ClientName), .Creator = creator});
    }
  }
  if (order.Status == 2) {
    std::vector<std::string> serials;
    for (const auto& item : order.Items) {
      records.push_back({.Serial = item.Serial, .Operate = "维修收货", .Creator = creator});
      serials.push_back(item.Serial);
    }
    // Needs the order's id, so it must follow Save; it shares the transaction, and a failure here
    // undoes the receipt too.
    CreateRepairRecords(order.ID, serials, 0, creator, tx);
  }
  AddRecord(records, tx);
  // Opened last so that the logged arguments are complete, including a new order's id, and so that
  // each refusal above finds no open row and rolls back.
  op.start(login, OP_DEVICE_ORD, log);
  // Raises the reply; the frame stores 200 and this message in the log row, then commits.
  kestlib::Emit(200, nullptr, message);
}

}  // namespace

// Checks the right, then serves GET from the pool or POST in a logged transaction. Emit raises, so
// a GET never falls through to the method check below it.
class apiRepairOrder final : public kestlib::API {
 public:
  apiRepairOrder() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/orders/maintenance")) {
      kestlib::Emit(403, nullptr, "您没有维修订单管理权限");
    }
    const std::uint64_t login = call.caller.login();
    if (call.r.method == "GET") kestlib::Emit(200, form(call.args, login), "OK");
    if (call.r.method != "POST") kestlib::methodNotAllowed(call.w);
    auto saving = [&](LoggedOp& op) { save(call.args, login, op); };
    // The turn of the order; those of the devices a receipt moves are learnt in its transaction.
    std::vector<std::string> keys;
    // A new order has no id to take a turn for, so the list stays empty.
    if (const std::int64_t id = call.args.Integer("id"); id >= 1) keys.push_back(orderKey(id));
    // The turns are taken from the outside in: the order's row turn, then the object store's if
    // files are named, then the transaction. Both frames end by raising, so the client's reply
    // leaves through this call.
    withRowTurns(keys, [&] {
      if (storesFiles(call.args)) {
        runLoggedWithObjectStore(saving);
      } else {
        runLogged(*db, saving);
      }
    });
  }
};

// Only the token is required here, because an edit may send just the fields it changes; `save`
// checks for a client and items after merging.
void initApiRepairOrder(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiRepairOrder>();
  api->Init("/api/repair/order", {
                                     {.Memo = "维修订单管理"},
                                     {.Name = "help", .Type = "bool"},
                                     {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                     {.Name = "id", .Type = "int", .Memo = "订单ID"},
                                     {.Name = "items", .Methods = "POST", .Memo = "维修条目"},
                                     {.Name = "client", .Memo = "所属客户"},
                                     {.Name = "courier", .Memo = "快递公司标识"},
                                     {.Name = "waybill", .Memo = "运单编号"},
                                     {.Name = "memo", .Memo = "备注"},
                                     {.Name = "status", .Type = "int", .Memo = "订单状态"},
                                 });
  restle::Register(api, tables);
}

}  // namespace trov
