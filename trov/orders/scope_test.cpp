// Orders by id within the caller's clients, over real HTTP on loopback with real sessions, the
// private server and the object store: every route that reads or writes one shipping order,
// one repair order or one repair serves a caller granted the order's client and answers a
// caller granted another client only with the route's own not-found reply, writing nothing;
// orders of the warehouse are served to both. Orders of a network deleted since stay reachable
// to the callers whose order lists show them. The devices an order names, receives or fits
// must be held within the caller's clients too.
#include "trov/orders/orders_test_support.h"

#include "trov/manufacturing/objects.h"
#include "trov/manufacturing/records.h"
#include "trov/manufacturing/stock.h"
#include "trov/orders/order.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace trov {
namespace {

constexpr std::uint64_t kOutsider = 13800000002;

// One order arranged for one request: its device, its file stored under the order (and the
// name of the new files a request may bring), and for a repair order its pending record.
struct Arranged {
  std::int64_t order = 0;
  std::int64_t repair = 0;
  std::string serial;
  std::string file;      // stored as "order/<id>/<file>", not in the upload store
  std::string workbook;  // a device workbook of `serial` in the upload store
  std::string upload;    // a new file in the upload store
};

// A caller with the right of every order and repair route and one granted client.
struct Caller {
  const char* name;
  std::string token;
  std::string client;
};

class Scope : public trov_test::OrderApis {
 protected:
  void SetUp() override {
    OrderApis::SetUp();
    trov_test::network("A:c1", "甲");
    trov_test::network("A:c2", "乙");
    insider_ = {"granted the order's client", token(kestlib::RoleManager, kStaff), "A:c1"};
    outsider_ = {"granted another client only", token(kestlib::RoleManager, kOutsider), "A:c2"};
    grant(kStaff, "A:c1");
    grant(kOutsider, "A:c2");
    // The shipping form fetches its template for every caller: staged before, it stays one file.
    write(kTemplateName, "template");
    putObject((store_.path() / kTemplateName).string(), std::string("order/") + kTemplateName);
  }

  // An order of `client`; a device it brings back is held by `holder`.
  Arranged arrange(int type, const std::string& client, const std::string& holder) {
    const int n = ++arranged_;
    Arranged a{.serial = fmt::format("C-1-2381-{}", n),
               .file = fmt::format("stored{}.pdf", n),
               .workbook = fmt::format("list{}.xlsx", n),
               .upload = fmt::format("new{}.pdf", n)};
    // A shipment to a network takes a device from the warehouse; the other orders bring one back.
    const bool fromStock = type == kShippingOrder && client != kWarehouse;
    device(a.serial, "camera", fromStock ? 0 : 2, fromStock ? kWarehouse : holder, 1000 + n);
    a.order =
        rowkit::InsertRow(*db, "orders", {{"type", type}, {"client", client}, {"status", 1}, {"resources", a.file}});
    db->Exec("INSERT INTO order_item (order_id,serial,resources,memo,seq) VALUES (?,?,?,'m',1)", a.order, a.serial,
             a.file);
    write(a.file, "stored");
    putObject((store_.path() / a.file).string(), fmt::format("order/{}/{}", a.order, a.file));
    std::filesystem::remove(store_.path() / a.file);
    if (type == kRepairOrder) {
      a.repair =
          rowkit::InsertRow(*db, "repair", {{"serial", a.serial}, {"order_id", a.order}, {"creator", ident(kStaff)}});
    }
    trov_test::bomWorkbook((store_.path() / a.workbook).string(), {{"设备", {{"sn"}, {a.serial}}}});
    write(a.upload, "new");
    return a;
  }

  // Everything a request could write: the rows of orders, items, repairs, tracking records,
  // the operation log and inventory, the objects, and the files of the upload store.
  std::string state() const {
    std::string out;
    auto dump = [&](const std::string& sql) {
      for (const auto& row : rowkit::FetchRows(db->Query(sql))) {
        for (const auto& [column, value] : row) out += column + "=" + row.Str(column) + " ";
        out += "\n";
      }
    };
    dump("SELECT id,client,courier,waybill,memo,status,resources,delivered FROM orders ORDER BY id");
    dump("SELECT order_id,serial,resources,memo,seq FROM order_item ORDER BY order_id,seq");
    dump("SELECT id,serial,order_id,status,type FROM repair ORDER BY id");
    dump("SELECT COUNT(*) AS repair_items FROM repair_item");
    dump("SELECT COUNT(*) AS tracking FROM records");
    dump("SELECT COUNT(*) AS logged FROM oplog");
    dump("SELECT serial,status,ref FROM inventory ORDER BY serial");
    for (const auto& key : trov_test::objectKeys("")) out += key + "\n";
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(store_.path())) files.insert(entry.path().filename());
    for (const auto& name : files) out += name + "\n";
    return out;
  }

  static constexpr const char* kTemplateName = "发货订单模板.xlsx";
  Caller insider_, outsider_;
  int arranged_ = 0;
};

TEST_F(Scope, ByIdRoutesServeOnlyTheCallersClientsAndTheWarehouse) {
  using Text = std::function<std::string(const Arranged&, const Caller&)>;
  struct Route {
    const char* name;
    const char* method;
    const char* path;
    int type;  // of the order arranged
    Text form;  // without the token
    int notFoundCode;
    Text notFound;  // the route's message for an order that does not exist
    Text served;    // its message when it serves the request
  };
  // `text` with the order's id, or the repair's.
  auto orderId = [](const char* text) {
    return Text([text](const Arranged& a, const Caller&) { return fmt::format(fmt::runtime(text), a.order); });
  };
  auto repairId = [](const char* text) {
    return Text([text](const Arranged& a, const Caller&) { return fmt::format(fmt::runtime(text), a.repair); });
  };
  const Text ok = [](const Arranged&, const Caller&) { return std::string("OK"); };
  const Route routes[] = {
      {"shipping order, the form with the order and its file", "GET", "/api/ui/order", kShippingOrder,
       orderId("id={}"), 404, orderId("订单'{}'不存在"), ok},
      {"shipping order, an edit to received", "POST", "/api/ui/order", kShippingOrder,
       orderId("id={}&status=2&waybill=CHANGED"), 400, orderId("订单'{}'不存在"), orderId("订单'{}'已更新")},
      {"shipping order, new devices and file", "POST", "/api/ui/order", kShippingOrder,
       [](const Arranged& a, const Caller&) { return fmt::format("id={}&file={}&memo=m2", a.order, a.workbook); }, 400,
       orderId("订单'{}'不存在"), orderId("订单'{}'已更新")},
      {"shipping order, moved to the caller's own client", "POST", "/api/ui/order", kShippingOrder,
       [](const Arranged& a, const Caller& c) { return fmt::format("id={}&client={}", a.order, c.client); }, 400,
       orderId("订单'{}'不存在"), orderId("订单'{}'已更新")},
      {"repair order, the form with the order", "GET", "/api/repair/order", kRepairOrder, orderId("id={}"), 404,
       orderId("'{}'订单不存在"), ok},
      {"repair order, an edit to received", "POST", "/api/repair/order", kRepairOrder,
       orderId("id={}&status=2&memo=CHANGED"), 400, orderId("订单'{}'不存在"), orderId("订单'{}'已更新")},
      {"repair order, new items with a file", "POST", "/api/repair/order", kRepairOrder,
       [](const Arranged& a, const Caller&) {
         return fmt::format(R"(id={}&items=[{{"serial":"{}","file":"{}"}}])", a.order, a.serial, a.upload);
       },
       400, orderId("订单'{}'不存在"), orderId("订单'{}'已更新")},
      {"repair, the record with its files", "GET", "/api/repair", kRepairOrder, repairId("id={}"), 404,
       repairId("{}维修记录不存在"), ok},
      {"repair, closed as not repairable", "POST", "/api/repair", kRepairOrder, repairId("id={}&status=2"), 404,
       repairId("{}维修记录不存在"), ok},
      {"repair, closed as repaired with a report", "POST", "/api/repair", kRepairOrder,
       [](const Arranged& a, const Caller&) {
         return fmt::format(R"(id={}&status=1&type=0&repair_items=[{{"serial":"{}","report":"{}"}}])", a.repair,
                            a.serial, a.upload);
       },
       404, repairId("{}维修记录不存在"), ok},
  };
  for (const Route& route : routes) {
    for (const std::string client : {"A:c1", kWarehouse}) {
      for (const Caller* caller : {&outsider_, &insider_}) {
        const std::string name = fmt::format("{} ({} order, caller {})", route.name, client, caller->name);
        // The devices a warehouse order brings back are the caller's own client's: one of
        // another client is refused whatever the order's client.
        const Arranged a = arrange(route.type, client, caller->client);
        const std::string form = route.form(a, *caller) + "&t=" + caller->token;
        const std::string before = state();
        const bool view = route.method == std::string("GET");
        Reply r = view ? call("GET", std::string(route.path) + "?" + form) : post(route.path, form);
        if (caller == &insider_ || client == kWarehouse) {
          EXPECT_EQ(r.code(), 200) << name << ": " << r.body;
          EXPECT_EQ(r.mesg(), route.served(a, *caller)) << name;
          if (view) {
            EXPECT_EQ(read(a.file), "stored") << name << ": the stored file staged for its link";
          } else {
            EXPECT_NE(state(), before) << name;
          }
          continue;
        }
        EXPECT_EQ(r.code(), route.notFoundCode) << name << ": " << r.body;
        EXPECT_EQ(r.mesg(), route.notFound(a, *caller)) << name;
        EXPECT_TRUE(r.data().is_null()) << name;
        // Nothing written: no row, no log row, no object, no staged copy; the order's status
        // stays, so no receipt and no device task follows.
        EXPECT_EQ(state(), before) << name;
      }
    }
  }
}

TEST_F(Scope, ARepairWithoutItsOrderIsFoundByNobody) {
  const Arranged a = arrange(kRepairOrder, kWarehouse, "A:c1");
  db->Exec("UPDATE repair SET order_id=0 WHERE id=?", a.repair);
  const std::string before = state();
  for (const Caller* caller : {&insider_, &outsider_}) {
    Reply r = call("GET", fmt::format("/api/repair?id={}&t={}", a.repair, caller->token));
    EXPECT_EQ(r.code(), 404) << caller->name << ": " << r.body;
    r = post("/api/repair", fmt::format("id={}&status=2&t={}", a.repair, caller->token));
    EXPECT_EQ(r.code(), 404) << caller->name << ": " << r.body;
    EXPECT_EQ(r.mesg(), fmt::format("{}维修记录不存在", a.repair)) << caller->name;
  }
  EXPECT_EQ(state(), before);
}

// How a device is held: by `ref` at `status`, or, when `fitted`, as a part fitted into a device
// held so; and whether an order to a network may ship it and the caller may bring it back.
struct Holder {
  const char* name;
  int status;
  const char* ref;
  bool fitted;
  bool leaves;   // may be shipped from the warehouse
  bool returns;  // may be brought back by the caller
};
constexpr Holder kHolders[] = {
    {"held by the caller's client", 2, "A:c1", false, false, true},
    {"held by another client", 2, "A:c2", false, false, false},
    {"in the warehouse", 0, kWarehouse, false, true, false},
    {"scrapped at the caller's client", 3, "A:c1", false, false, false},
    {"fitted into a device of another client", 2, "A:c2", true, false, false},
    {"fitted into a device of the caller's client", 2, "A:c1", true, false, true},
};

// One kind of order as the caller makes it.
struct Kind {
  const char* name;
  int type;
  const char* client;
  const char* path;
};
constexpr Kind kKinds[] = {
    {"a shipping order to the caller's client", kShippingOrder, "A:c1", "/api/ui/order"},
    {"a shipping order back to the warehouse", kShippingOrder, kWarehouse, "/api/ui/order"},
    {"a repair order of the caller's client", kRepairOrder, "A:c1", "/api/repair/order"},
};

class Holders : public Scope {
 protected:
  // A new device as `h` holds it, registered under a KestID of its own.
  std::string device(const Holder& h) {
    const int n = ++devices_;
    const std::string serial = fmt::format("D-1-2381-{}", n);
    if (!h.fitted) {
      OrderApis::device(serial, "camera", h.status, h.ref, 2000 + n);
      return serial;
    }
    const std::int64_t host = OrderApis::device(fmt::format("H-1-2381-{}", n), "camera", h.status, h.ref);
    OrderApis::device(serial, "camera", kFitted, std::to_string(host), 2000 + n);
    return serial;
  }
  // The request's part that names `serial` for an order of `kind`: a device workbook of it, or
  // the repair items.
  std::string naming(const Kind& kind, const std::string& serial) {
    if (kind.type == kRepairOrder) return fmt::format(R"(items=[{{"serial":"{}","memo":"x"}}])", serial);
    const std::string name = serial + ".xlsx";
    trov_test::bomWorkbook((store_.path() / name).string(), {{"设备", {{"sn"}, {serial}}}});
    return "file=" + name;
  }
  // An order of `kind` in transit holding the device `serial`, as the APIs store one.
  static std::int64_t order(const Kind& kind, const std::string& serial, int status = 1) {
    const std::int64_t id =
        rowkit::InsertRow(*db, "orders", {{"type", kind.type}, {"client", kind.client}, {"status", status}});
    db->Exec("INSERT INTO order_item (order_id,serial,seq) VALUES (?,?,1)", id, serial);
    return id;
  }
  // Where a received order of `kind` puts its devices.
  static Item receivedAt(const Kind& kind) {
    if (kind.type == kShippingOrder && kind.client != std::string(kWarehouse)) return {2, kind.client};
    return {0, kWarehouse};
  }
  // Expects the refusal of `serial` and that nothing was written.
  void expectRefused(const Reply& r, const std::string& serial, const std::string& before, const std::string& name) {
    EXPECT_EQ(r.code(), 400) << name << ": " << r.body;
    EXPECT_EQ(r.mesg(), serial + "错误，请核对") << name;
    EXPECT_TRUE(r.data().is_null()) << name;
    EXPECT_EQ(state(), before) << name;
  }
  int devices_ = 0;
};

TEST_F(Holders, OrdersNameOnlyDevicesWithinTheCallersClients) {
  for (const Kind& kind : kKinds) {
    const bool leaving = kind.type == kShippingOrder && kind.client != std::string(kWarehouse);
    // The device an order is made with: in the warehouse, or at the caller's client.
    const Holder& legit = leaving ? kHolders[2] : kHolders[0];
    for (const Holder& h : kHolders) {
      const bool passes = leaving ? h.leaves : h.returns;
      // Created naming the device.
      std::string name = fmt::format("{}, created with a device {}", kind.name, h.name);
      std::string serial = device(h);
      std::string form = fmt::format("client={}&{}", kind.client, naming(kind, serial));
      if (kind.type == kRepairOrder) form += "&courier=self";
      std::string before = state();
      Reply r = post(kind.path, form + "&t=" + insider_.token);
      if (passes) {
        EXPECT_EQ(r.code(), 200) << name << ": " << r.body;
        EXPECT_EQ(r.mesg(), fmt::format("订单'{}'已创建", lastOrder())) << name;
        EXPECT_EQ(trov_test::rowCount(fmt::format("order_item WHERE serial='{}'", serial)), 1) << name;
      } else {
        expectRefused(r, serial, before, name);
      }

      // Received naming the device in place of the one the order was made with.
      name = fmt::format("{}, received with a device {}", kind.name, h.name);
      const std::int64_t id = order(kind, device(legit));
      serial = device(h);
      form = fmt::format("id={}&status=2&{}", id, naming(kind, serial));
      before = state();
      r = post(kind.path, form + "&t=" + insider_.token);
      if (!passes) {
        expectRefused(r, serial, before, name);
        continue;
      }
      EXPECT_EQ(r.code(), 200) << name << ": " << r.body;
      EXPECT_EQ(r.mesg(), fmt::format("订单'{}'已更新", id)) << name;
      const Item at = receivedAt(kind);
      EXPECT_EQ(inventory(serial).status, at.status) << name;
      EXPECT_EQ(inventory(serial).ref, at.ref) << name;
      EXPECT_EQ(trov_test::rowCount(fmt::format("records WHERE serial='{}'", serial)), 1) << name;
      EXPECT_EQ(trov_test::rowCount(fmt::format("repair WHERE serial='{}' AND order_id={}", serial, id)),
                kind.type == kRepairOrder ? 1 : 0)
          << name;
    }
  }
}

TEST_F(Holders, AReceiptMovesOnlyDevicesWithinTheCallersClients) {
  struct Case {
    const char* name;
    const Kind& kind;
    Holder now;  // the device as it is held when the order is received
    int status;  // the status the caller sets
    bool moves;
  };
  const Kind& toClient = kKinds[0];
  const Kind& back = kKinds[1];
  const Kind& repair = kKinds[2];
  const Case cases[] = {
      {"a shipment, its device still in the warehouse", toClient, kHolders[2], 2, true},
      {"a shipment, its device shipped to another client since", toClient, kHolders[1], 2, false},
      {"back to the warehouse, a device of the caller's client", back, kHolders[0], 2, true},
      // The order of a caller granted A:c2: every caller reaches the warehouse's orders.
      {"back to the warehouse, a device of another client", back, kHolders[1], 2, false},
      {"back to the warehouse, a part in a device of another client", back, kHolders[4], 2, false},
      {"a repair, its device at the caller's client", repair, kHolders[0], 2, true},
      {"a repair, its device moved to another client since", repair, kHolders[1], 2, false},
      {"a repair sent back, its device at the caller's client", repair, kHolders[0], 1, true},
      {"a repair sent back, its device moved to another client since", repair, kHolders[1], 1, false},
  };
  for (const Case& c : cases) {
    const std::string serial = device(c.now);
    const std::int64_t id = order(c.kind, serial, c.kind.type == kRepairOrder ? 0 : 1);
    const std::string before = state();
    Reply r = post(c.kind.path, fmt::format("id={}&status={}&t={}", id, c.status, insider_.token));
    if (!c.moves) {
      expectRefused(r, serial, before, c.name);
      continue;
    }
    EXPECT_EQ(r.code(), 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.mesg(), fmt::format("订单'{}'已更新", id)) << c.name;
    EXPECT_EQ(trov_test::rowCount(fmt::format("records WHERE serial='{}'", serial)), 1) << c.name;
    if (c.status == 2) {
      const Item at = receivedAt(c.kind);
      EXPECT_EQ(inventory(serial).status, at.status) << c.name;
      EXPECT_EQ(inventory(serial).ref, at.ref) << c.name;
    }
  }
}

// A network deleted after its orders were made: its shipping order, a repair order on its way
// back and a pending repair of a received one.
class DeletedNetwork : public Scope {
 protected:
  struct Orders {
    std::int64_t shipping = 0, returning = 0, received = 0, repair = 0;
  };
  Orders ordersOfGone() {
    const int n = ++arranged_;
    Orders o;
    o.shipping = rowkit::InsertRow(*db, "orders", {{"type", 0}, {"client", "A:gone"}, {"status", 1}});
    o.returning = rowkit::InsertRow(*db, "orders", {{"type", 1}, {"client", "A:gone"}, {"status", 0}});
    o.received = rowkit::InsertRow(*db, "orders", {{"type", 1}, {"client", "A:gone"}, {"status", 2}});
    const std::string shipped = fmt::format("S-1-2381-{}", n), back = fmt::format("R-1-2381-{}", n),
                      repaired = fmt::format("P-1-2381-{}", n);
    device(shipped, "camera", 0, kWarehouse, 3000 + 3 * n);
    device(back, "camera", 2, "A:gone", 3001 + 3 * n);
    device(repaired, "camera", 0, kWarehouse, 3002 + 3 * n);
    for (const auto& [id, serial] : {std::pair{o.shipping, shipped}, {o.returning, back}, {o.received, repaired}}) {
      db->Exec("INSERT INTO order_item (order_id,serial,seq) VALUES (?,?,1)", id, serial);
    }
    o.repair = rowkit::InsertRow(*db, "repair", {{"serial", repaired}, {"order_id", o.received}, {"creator", ident(kStaff)}});
    db->Exec("UPDATE net_assign SET valid=0 WHERE name='A:gone'");
    return o;
  }
  static bool lists(const Reply& r, std::int64_t id) {
    if (r.code() != 200) return false;
    for (const auto& row : r.data().at("list").as_array()) {
      if (row.at("id").as_int64() == id) return true;
    }
    return false;
  }
};

TEST_F(DeletedNetwork, ItsOrdersStayWithTheCallersWhoListThem) {
  trov_test::network("A:gone", "旧网");
  trov_test::network("A:c3", "丙");
  struct Case {
    const char* name;
    std::uint64_t login;
    std::vector<const char*> grants;  // A:c3, where given, gives the forms a client to offer
    bool reaches;
  };
  const Case cases[] = {
      {"granted every network", 13800000011, {"%"}, true},
      {"granted that name", 13800000012, {"A:gone", "A:c3"}, true},
      {"granted that name in other letters", 13800000013, {"a:GONE", "A:c3"}, true},
      {"granted a pattern of that name", 13800000014, {"A:g%", "A:c3"}, false},
      {"granted another network", 13800000015, {"A:c2"}, false},
  };
  for (const Case& c : cases) {
    const std::string t = token(kestlib::RoleManager, c.login);
    for (const char* spec : c.grants) grant(c.login, spec);
    const Orders o = ordersOfGone();
    auto get = [&](const std::string& target) { return call("GET", target + "t=" + t); };
    auto send = [&](const char* path, const std::string& form) { return post(path, form + "&t=" + t); };
    EXPECT_EQ(lists(get("/api/ui/orders?"), o.shipping), c.reaches) << c.name;
    EXPECT_EQ(lists(get("/api/repair/orders?"), o.returning), c.reaches) << c.name;
    EXPECT_EQ(lists(get("/api/repair/orders?"), o.received), c.reaches) << c.name;
    const std::string before = state();
    struct Step {
      const char* name;
      std::function<Reply()> request;
      std::string served;
      int notFoundCode;
      std::string notFound;
    };
    const Step steps[] = {
        {"the shipping form", [&] { return get(fmt::format("/api/ui/order?id={}&", o.shipping)); }, "OK", 404,
         fmt::format("订单'{}'不存在", o.shipping)},
        {"the repair form", [&] { return get(fmt::format("/api/repair/order?id={}&", o.returning)); }, "OK", 404,
         fmt::format("'{}'订单不存在", o.returning)},
        {"the repair", [&] { return get(fmt::format("/api/repair?id={}&", o.repair)); }, "OK", 404,
         fmt::format("{}维修记录不存在", o.repair)},
        {"an edit of the shipping order",
         [&] { return send("/api/ui/order", fmt::format("id={}&memo=CHANGED", o.shipping)); },
         fmt::format("订单'{}'已更新", o.shipping), 400, fmt::format("订单'{}'不存在", o.shipping)},
        {"the receipt of the repair order, its device still at the network",
         [&] { return send("/api/repair/order", fmt::format("id={}&status=2", o.returning)); },
         fmt::format("订单'{}'已更新", o.returning), 400, fmt::format("订单'{}'不存在", o.returning)},
        {"the repair closed", [&] { return send("/api/repair", fmt::format("id={}&status=2", o.repair)); }, "OK", 404,
         fmt::format("{}维修记录不存在", o.repair)},
    };
    for (const Step& step : steps) {
      const std::string name = fmt::format("{}: {}", c.name, step.name);
      Reply r = step.request();
      if (c.reaches) {
        EXPECT_EQ(r.code(), 200) << name << ": " << r.body;
        EXPECT_EQ(r.mesg(), step.served) << name;
      } else {
        EXPECT_EQ(r.code(), step.notFoundCode) << name << ": " << r.body;
        EXPECT_EQ(r.mesg(), step.notFound) << name;
      }
    }
    if (!c.reaches) {
      EXPECT_EQ(state(), before) << c.name;
      continue;
    }
    std::optional<std::string> memo;
    rowkit::Scan(db->QueryRow("SELECT memo FROM orders WHERE id=?", o.shipping), memo);
    EXPECT_EQ(memo.value_or(""), "CHANGED") << c.name;
    EXPECT_EQ(inventory(fmt::format("R-1-2381-{}", arranged_)).ref, kWarehouse) << c.name;
    EXPECT_EQ(trov_test::rowCount(fmt::format("repair WHERE order_id={} AND status=0", o.returning)), 1) << c.name;
    EXPECT_EQ(trov_test::rowCount(fmt::format("repair WHERE id={} AND status=2", o.repair)), 1) << c.name;
    // Naming the network as a client still needs a valid one.
    const std::string refused = "'A:gone'不是合法的client";
    EXPECT_EQ(send("/api/repair/order", R"(client=A:gone&items=[{"serial":"C-9"}])").mesg(), refused) << c.name;
    EXPECT_EQ(send("/api/ui/order", fmt::format("id={}&client=A:gone", o.shipping)).mesg(), refused) << c.name;
  }
}

}  // namespace
}  // namespace trov
