// The order store and the order lists against the private server and the object store: the
// JSON form, the serial checks, saves with their delivery stamp, inventory moves and uploads,
// loads with staged files, and the pages of "/api/ui/orders" with the status APIs.
#include "trov/orders/order.h"
#include "trov/orders/clients.h"
#include "trov/orders/orders_test_support.h"

#include "trov/manufacturing/objects.h"
#include "trov/peer_turn.h"

#include "kestlib/reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace trov {
namespace {

using ::testing::ElementsAre;

class Orders : public trov_test::OrderApis {};

// Pins the JSON form, with the order's keys sorted and the empty ones left out. Status 5 has no
// caption, so "status_cn" is empty while the number itself is passed through.
TEST_F(Orders, JsonOfAnOrderWithoutItems) {
  Order o{.ID = 7, .Client = "B:1", .ClientName = "澜沧江", .Status = 5};
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(o)),
            R"({"client":"B:1","client_cn":"澜沧江","courier":"","courier_cn":"","delivery_time":"-","id":7,)"
            R"("items":[],"memo":"","status":5,"status_cn":"","waybill":""})");
  // With a file name and a link set, the two optional keys appear. The two items cover one with a
  // file and one without.
  o.Status = 2;
  o.Resources = "list.xlsx";
  o.Download = "http://files.example/dl/list.xlsx";
  o.Items = {{.Serial = "C-1", .Resources = "f.pdf", .Memo = "m", .Type = "camera", .TLabel = "红外相机"},
             {.Serial = "C-2", .Type = "camera", .TLabel = "红外相机"}};
  boost::json::value v = boost::json::value_from(o);
  EXPECT_EQ(v.at("status_cn"), "已收货");
  EXPECT_EQ(v.at("resources"), "list.xlsx");
  EXPECT_EQ(v.at("download"), "http://files.example/dl/list.xlsx");
  // Items are records: declared order, "download" only when there is one.
  EXPECT_EQ(boost::json::serialize(v.at("items")),
            R"([{"serial":"C-1","file":"f.pdf","memo":"m","type":"camera","tlabel":"红外相机"},)"
            R"({"serial":"C-2","file":"","memo":"","type":"camera","tlabel":"红外相机"}])");
}

TEST_F(Orders, SerialChecksPerMode) {
  // A caller granted every network: the holder of a device brought back is within its reach.
  token(kestlib::RoleOperator, kStaff);
  grant(kStaff, "%");
  ClientReach reach(kStaff, *db);
  device("IN-1", "camera", 0, "plovermast", 1001);
  device("OUT-1", "camera", 2, "B:1", 1002);
  device("SCRAP-1", "camera", 3, "plovermast", 1003);
  device("NOKEST-1", "camera", 0, "plovermast");
  device("NOKEST-2", "camera", 2, "B:1");
  struct Case {
    const char* serial;
    const char* mode;
    bool passes;
  };
  // The rows cross the three modes with a device in the warehouse, one at a network, a scrapped
  // one and an unknown serial. Each NOKEST row has a device that fits the mode by its place, so
  // the missing KestID is what refuses it.
  const Case cases[] = {
      {"IN-1", "sent", true},          {"OUT-1", "sent", false},        {"IN-1", "receive", false},
      {"OUT-1", "receive", true},      {"IN-1", "", true},              {"OUT-1", "", true},
      {"SCRAP-1", "sent", false},      {"SCRAP-1", "receive", false},   {"SCRAP-1", "", false},
      {"UNKNOWN-1", "sent", false},    {"UNKNOWN-1", "receive", false}, {"UNKNOWN-1", "", false},
      {"NOKEST-1", "sent", false},     {"NOKEST-2", "receive", false},  {"NOKEST-1", "", false},
  };
  for (const Case& c : cases) {
    auto refusal = checkOrderSerial(c.serial, c.mode, reach, *db);
    // A refusal is a text, so an empty result means that the serial passed.
    EXPECT_EQ(!refusal, c.passes) << c.serial << " " << c.mode;
    if (refusal) {
      EXPECT_EQ(*refusal, std::string(c.serial) + "错误，请核对") << c.serial << " " << c.mode;
    }
  }
  // SetItem: the mode follows type and client; duplicates count once; a refusal keeps the items.
  Order sent{.Client = "B:1"};
  // The second entry is dropped as a duplicate, and the empty memo below shows that the first one
  // stayed.
  EXPECT_EQ(sent.SetItem({{.Serial = "IN-1"}, {.Serial = "IN-1", .Memo = "second"}}, kStaff, *db), std::nullopt);
  ASSERT_EQ(sent.Items.size(), 1u);
  EXPECT_EQ(sent.Items[0].Memo, "");
  EXPECT_EQ(sent.Items[0].Seq, 1);
  // In another letter case too: the items' key would refuse the second row of one device.
  EXPECT_EQ(sent.SetItem({{.Serial = "IN-1"}, {.Serial = "in-1", .Memo = "second"}}, kStaff, *db), std::nullopt);
  ASSERT_EQ(sent.Items.size(), 1u);
  EXPECT_EQ(sent.Items[0].Serial, "IN-1");
  // OUT-1 is held by B:1, so an order that sends goods out refuses it. The size checked next shows
  // that the earlier item is still in place.
  EXPECT_EQ(sent.SetItem({{.Serial = "OUT-1"}}, kStaff, *db), "OUT-1错误，请核对");
  EXPECT_EQ(sent.Items.size(), 1u);
  // A shipping order to the warehouse is checked as "receive", which accepts the device that is
  // out at a network.
  Order back{.Client = "plovermast"};
  EXPECT_EQ(back.SetItem({{.Serial = "OUT-1"}}, kStaff, *db), std::nullopt);
  // A repair is checked as "receive" too, and IN-1 has not left the warehouse.
  Order repair{.Type = kRepairOrder, .Client = "B:1"};
  EXPECT_EQ(repair.SetItem({{.Serial = "IN-1"}}, kStaff, *db), "IN-1错误，请核对");
  // Type 5 has no mode, so a device in the warehouse and one outside it pass together.
  Order other{.Type = 5, .Client = "B:1"};
  EXPECT_EQ(other.SetItem({{.Serial = "IN-1"}, {.Serial = "OUT-1"}}, kStaff, *db), std::nullopt);
}

// Follows one order through its states: saved new in transit, loaded for a view, then received
// through an edit. The upload store is changed between the steps to show which of them read from
// it or write to it.
TEST_F(Orders, SavesStampMoveInventoryAndUpload) {
  trov_test::network("B:1", "澜沧江");
  token(kestlib::RoleOperator, kStaff);
  grant(kStaff, "B:1");
  device("C-1", "camera", 0, "plovermast", 1001);
  device("C-2", "camera", 0, "plovermast", 1002);
  // Both files must lie in the upload store before the save, as `Save` uploads them from there.
  write("list.xlsx", "workbook");
  write("f.pdf", "fault");
  // Without an id the save inserts the order, and status 1 without a delivery time makes it stamp
  // one.
  Order o{.Client = "B:1", .Status = 1, .Resources = "list.xlsx", .FileGiven = true};
  // C-2 is given before C-1, so the check of the first loaded item proves the sorting by seq and
  // not by serial.
  ASSERT_EQ(o.SetItem({{.Serial = "C-2", .Resources = "f.pdf", .FileGiven = true}, {.Serial = "C-1"}}, kStaff, *db),
            std::nullopt);
  {
    // The block confines the turn and the transaction, so the checks after it run once both have
    // been released.
    auto [turn, tx, finish] = BeginWithPeer(Peer::ObjectStore);
    o.Save(tx);
    finish();
  }
  ASSERT_GT(o.ID, 0);
  ASSERT_TRUE(o.DeliveryTime);
  EXPECT_EQ(inventory("C-1").status, 0);  // saved in transit: nothing moves
  // Both objects lie under the new id. C-1 names no file and adds none.
  EXPECT_THAT(trov_test::objectKeys(fmt::format("order/{}/", o.ID)),
              ::testing::UnorderedElementsAre(fmt::format("order/{}/list.xlsx", o.ID), fmt::format("order/{}/f.pdf", o.ID)));

  // Loaded for a view: names, items by seq, files staged with links; the stamp stays on saves.
  std::filesystem::remove(store_.path() / "list.xlsx");
  std::filesystem::remove(store_.path() / "f.pdf");
  std::optional<Order> loaded = GetOrder(o.ID, kShippingOrder, kStaff);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ClientName, "澜沧江");
  EXPECT_EQ(loaded->Download, "http://files.example/dl/list.xlsx");
  ASSERT_EQ(loaded->Items.size(), 2u);
  EXPECT_EQ(loaded->Items[0].Serial, "C-2");
  EXPECT_EQ(loaded->Items[0].Download, "http://files.example/dl/f.pdf");
  EXPECT_EQ(loaded->Items[0].TLabel, "红外相机");
  // The local copies were removed above, so these contents can only have come back through the
  // staging in `GetOrder`.
  EXPECT_EQ(read("list.xlsx"), "workbook");
  EXPECT_EQ(read("f.pdf"), "fault");
  // The order in hand keeps microseconds while the stored time has whole seconds, so the expected
  // value is rounded down first.
  const auto stamp = std::chrono::floor<std::chrono::seconds>(*o.DeliveryTime);
  EXPECT_EQ(*loaded->DeliveryTime, stamp);
  // The id must fit together with its type: the right id under the wrong type finds as little as
  // an unused id.
  EXPECT_FALSE(GetOrder(o.ID, kRepairOrder, kStaff));
  EXPECT_FALSE(GetOrder(o.ID + 100, kShippingOrder, kStaff));

  // Received: an edit moves the inventory to the network; nothing is staged or uploaded again
  // (a fresh upload of that name by someone else stays as it is).
  write("f.pdf", "another upload");
  {
    auto [turn, tx, finish] = BeginWithPeer(Peer::ObjectStore);
    std::optional<Order> edit = GetOrderForEdit(o.ID, kShippingOrder, kStaff, tx);
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->Download, "");
    // Just the status changes. `FileGiven` is false on the loaded order and its items, so `Save`
    // uploads nothing although an f.pdf lies in the upload store.
    edit->Status = 2;
    edit->Save(tx);
    finish();
  }
  // The items came with the load, so the devices move although the edit did not call `SetItem`.
  EXPECT_EQ(inventory("C-1").status, 2);
  EXPECT_EQ(inventory("C-1").ref, "B:1");
  EXPECT_EQ(read("f.pdf"), "another upload");
  // The local file is removed and fetched anew, to look at the stored object itself: it still
  // reads "fault", so the edit did not replace it.
  std::filesystem::remove(store_.path() / "f.pdf");
  getObject(fmt::format("order/{}/f.pdf", o.ID), (store_.path() / "f.pdf").string());
  EXPECT_EQ(read("f.pdf"), "fault");
  loaded = GetOrder(o.ID, kShippingOrder, kStaff);
  // The edit wrote back the time it had loaded, and a save at status 2 stamps none.
  EXPECT_EQ(*loaded->DeliveryTime, stamp);
}

// Each device in the table starts at status 3 with holder B:9, which none of the moves writes, so
// an untouched row can be told from a moved one.
TEST_F(Orders, InventoryMovesAtReceipt) {
  struct Case {
    const char* name;
    int type;
    const char* client;
    int status;
    const char* ref;
  };
  // Goods that come back end at status 0 in the warehouse, goods sent out at status 2 with the
  // network. Type 7 is neither kind and must keep 3 and "B:9".
  const Case cases[] = {
      {"repair order", kRepairOrder, "B:1", 0, "plovermast"},
      {"shipping order back to the warehouse", kShippingOrder, "plovermast", 0, "plovermast"},
      {"shipping order to a network", kShippingOrder, "B:2", 2, "B:2"},
      {"another type", 7, "B:2", 3, "B:9"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string serial = fmt::format("M-{}", ++n);
    device(serial, "camera", 3, "B:9");
    // The order row is inserted beforehand, because `Save` moves the inventory when it updates a
    // stored order and not when it inserts one.
    std::int64_t id = rowkit::InsertRow(*db, "orders", {{"type", c.type}, {"client", c.client}, {"status", 1}});
    // The items are set directly, since `SetItem` would refuse these devices: they have status 3
    // and no KestID.
    Order o{.ID = id, .Type = c.type, .Client = c.client, .Status = 2, .Items = {{.Serial = serial}}};
    o.Save(*db);
    EXPECT_EQ(inventory(serial).status, c.status) << c.name;
    EXPECT_EQ(inventory(serial).ref, c.ref) << c.name;
  }
  // Saved without items: the stored items stay and nothing moves.
  device("K-1", "camera", 0, "plovermast");
  std::int64_t id = rowkit::InsertRow(*db, "orders", {{"type", 0}, {"client", "B:2"}, {"status", 1}});
  db->Exec("INSERT INTO order_item (order_id,serial) VALUES (?,'K-1')", id);
  // The order in hand has no items, so the save skips both their replacement and the inventory
  // move, even at status 2.
  Order o{.ID = id, .Client = "B:2", .Status = 2};
  o.Save(*db);
  EXPECT_EQ(inventory("K-1").status, 0);
  EXPECT_EQ(trov_test::rowCount("order_item WHERE serial='K-1'"), 1);
}

TEST_F(Orders, AFailedFetchStillGivesTheLink) {
  device("C-1", "camera", 0, "plovermast");
  // The two names belong to no stored object, so both fetches fail. The type is left to the
  // column's default, which must be that of a shipping order for the load below to find the row.
  std::int64_t id = rowkit::InsertRow(*db, "orders", {{"client", "plovermast"}, {"resources", "gone.xlsx"}});
  db->Exec("INSERT INTO order_item (order_id,serial,resources) VALUES (?,'C-1','gone.pdf')", id);
  // The test grants `kStaff` nothing; the order is reached because its client is the warehouse.
  std::optional<Order> o = GetOrder(id, kShippingOrder, kStaff);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ClientName, "澜岳仓库");
  EXPECT_EQ(o->Download, "http://files.example/dl/gone.xlsx");
  ASSERT_EQ(o->Items.size(), 1u);
  EXPECT_EQ(o->Items[0].Download, "http://files.example/dl/gone.pdf");
  EXPECT_FALSE(std::filesystem::exists(store_.path() / "gone.xlsx"));
  // An item whose serial has no inventory row is not part of the loaded order.
  db->Exec("INSERT INTO order_item (order_id,serial) VALUES (?,'NOPE')", id);
  // The row added last is in order_item, but the join with the inventory drops it, so the count
  // stays 1.
  EXPECT_EQ(GetOrder(id, kShippingOrder, kStaff)->Items.size(), 1u);
}

TEST_F(Orders, SummaryCountsPerHardwareName) {
  Order o{.Items = {{.TLabel = "红外相机"}, {.TLabel = "基站"}, {.TLabel = "红外相机"}}};
  // The result is sorted by name and not by first appearance: 基站 was given second and comes first.
  EXPECT_EQ(boost::json::serialize(o.Summary()),
            R"([{"count":"1","name":"基站"},{"count":"2","name":"红外相机"}])");
}

TEST_F(Orders, GrantsAreLikePatternsWithLiteralUnderscores) {
  const std::uint64_t login = 13800000001;
  token(kestlib::RoleAdmin, login);
  // This name and the next differ in one place, "_" against "x". If the underscore in a grant were
  // a wildcard, the grant on A:my_net would reach A:myxnet too.
  trov_test::network("A:my_net", "一号");
  trov_test::network("A:myxnet", "二号");
  trov_test::network("A:other", "三号");
  // This name matches the grant "A:o%" given below, so its refusal comes from the 0 that marks the
  // network invalid.
  trov_test::network("A:off", "停用", 0);
  grant(login, "A:my_net");
  grant(login, "A:o%");
  EXPECT_NO_THROW(checkClient("A:my_net", login, *db));
  EXPECT_NO_THROW(checkClient("A:other", login, *db));
  // Each name is refused for its own reason: an underscore that is taken literally, a network that
  // is not valid, and a name that no grant matches.
  for (const char* refused : {"A:myxnet", "A:off", "B:1"}) {
    try {
      checkClient(refused, login, *db);
      // Reached when `checkClient` raises nothing; without it, a name wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << refused;
    } catch (const kestlib::HttpReply& r) {
      EXPECT_EQ(r.Code, 400) << refused;
      EXPECT_EQ(r.Mesg, fmt::format("'{}'不是合法的client", refused));
    }
    EXPECT_FALSE(withinClients(refused, login, *db)) << refused;
  }
  // Orders are reached as their clients are checked, the warehouse's by everyone.
  EXPECT_TRUE(withinClients("A:my_net", login, *db));
  EXPECT_TRUE(withinClients("plovermast", login, *db));
  EXPECT_TRUE(withinClients("plovermast", 13800000009, *db));
  // An empty client is no network and is not taken for the warehouse either.
  EXPECT_FALSE(withinClients("", login, *db));
  EXPECT_EQ(boost::json::serialize(clientNetworks(login)),
            R"([{"name":"A:my_net","title":"一号"},{"name":"A:other","title":"三号"}])");
  // "%" ends the walk of the specs.
  const std::uint64_t all = 13800000002;
  token(kestlib::RoleAdmin, all);
  grant(all, "%");
  NetAuth a = GetNetAuth(all);
  EXPECT_TRUE(a.all);
  NetAuth some = GetNetAuth(login);
  EXPECT_FALSE(some.all);
  EXPECT_EQ(some.specs.size(), 2u);
  try {
    // A login without grants raises and does not come back with an empty set, so the next line
    // must not be reached.
    GetNetAuth(13800000003);
    ADD_FAILURE();
  } catch (const kestlib::HttpReply& r) {
    EXPECT_EQ(r.Code, 404);
    EXPECT_EQ(r.Mesg, "您的网络授权为空");
  }
}

class OrderLists : public trov_test::OrderApis {
 protected:
  void SetUp() override {
    OrderApis::SetUp();
    trov_test::network("B:1", "澜沧江", 1, "a1");
    trov_test::network("B:1", "旧名", 0, "a2");  // the same network under a second scheduler
    trov_test::network("B:2", "华山");
    trov_test::network("B:3", "10_网");
    device("C-1", "camera", 2, "B:1");
    device("C-2", "camera", 2, "B:1");
    device("S-1", "station", 2, "B:1");
    // The delivery dates do not follow the sequence of insertion: b is newest, then d, then a, and
    // c has none. A list sorted by id therefore cannot pass for one sorted by delivery.
    a_ = order("B:1", "2024-03-01 10:00:00", "SF100");
    b_ = order("B:2", "2024-03-03 10:00:00", "SF200");
    c_ = order("plovermast", nullptr, "SF300");
    d_ = order("B:3", "2024-03-02 10:00:00", "YT1");
    for (const char* s : {"C-1", "C-2", "S-1"}) db->Exec("INSERT INTO order_item (order_id,serial) VALUES (?,?)", a_, s);
    db->Exec("INSERT INTO order_item (order_id,serial) VALUES (?,'GHOST')", a_);  // no inventory row
    // Its client is B:1 like that of order a, so the type condition alone keeps it out of the
    // lists below.
    rowkit::InsertRow(*db, "orders", {{"type", 1}, {"client", "B:1"}});           // a repair order
  }
  // A null `delivered` leaves the column out, which puts the order at the end of the list.
  static std::int64_t order(const char* client, const char* delivered, const char* waybill) {
    rowkit::Record r{{"type", 0}, {"client", client}, {"waybill", waybill}, {"courier", "sfx"}, {"status", 1}};
    if (delivered) r["delivered"] = std::string(delivered);
    return rowkit::InsertRow(*db, "orders", r);
  }
  // Keeps the sequence of the reply, because the cases compare the sorting as well as the members.
  std::vector<std::int64_t> ids(const Reply& r) {
    std::vector<std::int64_t> out;
    for (const auto& row : r.data().at("list").as_array()) out.push_back(row.at("id").as_int64());
    return out;
  }
  std::int64_t a_ = 0, b_ = 0, c_ = 0, d_ = 0;
};

TEST_F(OrderLists, ScopeFiltersAndDeliveryOrder) {
  const std::string all = token(kestlib::RoleOperator, 13800000001);
  grant(13800000001, "%");
  const std::string some = token(kestlib::RoleManager, 13800000002);
  grant(13800000002, "B:1");
  grant(13800000002, "B:%");  // compared exactly in the lists: names no network
  struct Case {
    const char* name;
    const std::string* t;
    std::string query;
    std::vector<std::int64_t> ids;
  };
  // The unfiltered sequence is b, d, a, c. With limit 3 the first page holds b, d and a, page 2
  // starts at offset 3 and has c left, and page 9 begins beyond the four rows.
  const Case cases[] = {
      {"every client, newest delivery first, none last", &all, "", {b_, d_, a_, c_}},
      {"granted networks and the warehouse", &some, "", {a_, c_}},
      {"the warehouse", &all, "client=plovermast&", {c_}},
      {"a title's part", &all, "client=%E6%B2%A7&", {a_}},  // 沧
      {"not the title of an invalid row", &all, "client=%E6%97%A7&", {}},
      {"an underscore is a wildcard here", &all, "client=10_&", {d_}},
      {"another network outside the scope", &some, "client=%E5%8D%8E&", {}},
      {"waybill", &all, "waybill=SF&", {b_, a_, c_}},
      {"page 2 of 3", &all, "limit=3&page=2&", {c_}},
      {"past the end", &all, "limit=3&page=9&", {}},
  };
  for (const Case& c : cases) {
    // Each filter text ends in "&", so the token can follow it directly, also when there is no
    // filter.
    Reply r = call("GET", "/api/ui/orders?" + c.query + "t=" + *c.t);
    ASSERT_EQ(r.code(), 200) << c.name << ": " << r.body;
    EXPECT_EQ(ids(r), c.ids) << c.name;
    // Four orders exist even when the page lies past the end, yet the reply must give total 0
    // there as for a filter without a match.
    if (c.ids.empty()) {
      EXPECT_EQ(r.data().at("total"), 0) << c.name;
      EXPECT_EQ(r.data().at("list"), boost::json::array()) << c.name;
    }
  }
  Reply r = call("GET", "/api/ui/orders?t=" + all);
  EXPECT_EQ(r.data().at("total"), 4);
  const auto& row = r.data().at("list").as_array()[2].as_object();  // order a
  EXPECT_EQ(row.at("client_cn"), "澜沧江");
  EXPECT_EQ(row.at("courier_cn"), "顺丰");
  EXPECT_EQ(row.at("delivered"), "2024/03/01 10:00");
  // C-1 and C-2 are cameras and S-1 is a station. GHOST has no inventory row and is not counted.
  EXPECT_EQ(row.at("device_cnt"), "基站(1),红外相机(2)");
  EXPECT_EQ(row.at("status_cn"), "发货中");
  EXPECT_TRUE(row.at("updated").is_int64());
  // The fourth row is order c, with neither a delivery time nor items, so it shows "-" and an
  // empty device text.
  const auto& back = r.data().at("list").as_array()[3].as_object();
  EXPECT_EQ(back.at("client_cn"), "澜岳仓库");
  EXPECT_EQ(back.at("delivered"), "-");
  EXPECT_EQ(back.at("device_cnt"), "");
}

TEST_F(OrderLists, RightsParametersAndStatusNames) {
  // Three callers take part: one with right and grant, one whose role lacks the order right, and
  // one with the right but no grant.
  const std::string staff = token(kestlib::RoleOperator, 13800000001);
  grant(13800000001, "%");
  const std::string production = token(kestlib::RoleProduction, 13800000002);
  const std::string nogrant = token(kestlib::RoleOperator, 13800000003);
  struct Case {
    const char* name;
    std::string target;
    int code;
    std::string mesg;
  };
  // The production caller is refused at the order routes but gets as far as the check of "type" at
  // "/api/ui/status", which asks for no order right. "Order" is refused there while "order" is
  // accepted below, so the letter case counts.
  const Case cases[] = {
      {"no right", "/api/ui/orders?t=" + production, 403, "您无权下单或查看订单"},
      {"no grant", "/api/ui/orders?t=" + nogrant, 404, "您的网络授权为空"},
      {"a path id", "/api/ui/orders/12?t=" + staff, 200, "OK"},
      {"a path that is no id", "/api/ui/orders/x?t=" + staff, 400, "调用参数错误"},
      {"limit 101", "/api/ui/orders?limit=101&t=" + staff, 400, "调用参数错误"},
      {"page 0", "/api/ui/orders?page=0&t=" + staff, 400, "调用参数错误"},
      {"no token", "/api/ui/orders", 400, "调用参数错误"},
      {"status names without the right", "/api/ui/order/status?t=" + production, 403, "您没有订单模块权限"},
      {"status of Order", "/api/ui/status?type=Order&t=" + production, 400, "'type'的值无效"},
      {"status without type", "/api/ui/status?t=" + production, 400, "调用参数错误"},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", c.target);
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.name;
  }
  // The captions are those of `orderStatusName`, with the ids as text. This route gives each
  // caption under "label", while "/api/ui/status" gives it under "name".
  EXPECT_EQ(boost::json::serialize(call("DELETE", "/api/ui/order/status?t=" + staff).data()),
            R"([{"id":"0","label":"待发货"},{"id":"1","label":"发货中"},{"id":"2","label":"已收货"},{"id":"3","label":"已取消"}])");
  EXPECT_EQ(boost::json::serialize(call("GET", "/api/ui/status?type=order&t=" + production).data()),
            R"([{"id":"0","name":"待发货"},{"id":"1","name":"发货中"},{"id":"2","name":"已收货"},{"id":"3","name":"已取消"}])");
  // The same route serves repair states under another type, and it answers a POST as it does a
  // GET.
  EXPECT_EQ(boost::json::serialize(call("POST", "/api/ui/status?type=repair&t=" + production).data()),
            R"([{"id":"0","name":"待维修"},{"id":"1","name":"维修完成"},{"id":"2","name":"无法维修"}])");
}

}  // namespace
}  // namespace trov
