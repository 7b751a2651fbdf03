// Shipping orders over real HTTP on loopback with real sessions, the private server and the
// object store: the form, device workbooks, refusals that write nothing, creation, edits and
// receipt; and the device tasks run in place with seams for the scheduler.
#include "trov/orders/order_tasks.h"
#include "trov/orders/orders_test_support.h"

#include "trov/devices/device.h"
#include "trov/devices/device_rankbag.h"
#include "trov/manufacturing/objects.h"
#include "trov/row_turns_test_support.h"
#include "trov/store_test_support.h"

#include "logra/test_helpers.h"
#include "tests/fakes/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

namespace trov {
namespace {

using ::testing::ElementsAre;

// The caller is an operator granted the B: networks by pattern and B:1 again by name, but not C:1.
// Two cameras lie in the warehouse with KestIDs, one is held by B:2 and one has no KestID, so each
// refusal of a serial has a device that brings it about.
class Shipping : public trov_test::OrderApis {
 protected:
  void SetUp() override {
    OrderApis::SetUp();
    t_ = token(kestlib::RoleOperator, kStaff);
    grant(kStaff, "B:1");
    grant(kStaff, "B:%");
    trov_test::network("B:1", "澜沧江");
    trov_test::network("B:2", "华山");
    trov_test::network("C:1", "外人");
    device("C-1-2381-1", "camera", 0, "plovermast", 1001);
    device("C-1-2381-2", "camera", 0, "plovermast", 1002);
    device("C-1-2381-3", "camera", 2, "B:2", 1003);
    device("C-1-2381-4", "camera", 0, "plovermast");  // no KestID
  }
  // Writes the workbook straight into the store directory, where a form's file field finds it, so
  // no upload has to run first. The second sheet lists C-1-2381-3, which B:2 holds: an order that
  // read past the first sheet would be refused for it or show it among its items.
  void workbook(const std::string& name, const std::vector<std::vector<std::string>>& rows) {
    trov_test::bomWorkbook((store_.path() / name).string(), {{"设备", rows}, {"其他", {{"sn"}, {"C-1-2381-3"}}}});
  }
  Reply order(const std::string& form) { return post("/api/ui/order", form + "&t=" + t_); }
  std::string t_;
};

TEST_F(Shipping, TheFormWithClientsCouriersAndTemplate) {
  Reply r = call("GET", "/api/ui/order?t=" + t_);
  EXPECT_EQ(r.code(), 500) << r.body;  // no template in the store yet
  write("t.xlsx", "template bytes");
  putObject((store_.path() / "t.xlsx").string(), "order/发货订单模板.xlsx");
  r = call("GET", "/api/ui/order?t=" + t_);
  ASSERT_EQ(r.code(), 200) << r.body;
  // One entry per matching grant (grants "B:%" and "B:1" in key order), the warehouse last.
  EXPECT_EQ(r.data().at("clients"),
            boost::json::parse(R"([{"name":"B:1","title":"澜沧江"},{"name":"B:2","title":"华山"},)"
                               R"({"name":"B:1","title":"澜沧江"},{"name":"plovermast","title":"澜岳仓库"}])"));
  EXPECT_EQ(r.data().at("couriers").as_array().size(), 9u);
  EXPECT_EQ(r.data().at("couriers").as_array()[0], boost::json::parse(R"({"id":"sfx","name":"顺丰"})"));
  EXPECT_EQ(r.data().at("order"), boost::json::object());
  EXPECT_EQ(r.data().at("template"), "http://files.example/dl/发货订单模板.xlsx");
  // The GET itself brought the template in from the object store: the test wrote only t.xlsx to
  // the directory, and the copy appears under the last part of the object's key.
  EXPECT_EQ(read("发货订单模板.xlsx"), "template bytes");
  r = call("GET", "/api/ui/order?id=99&t=" + t_);
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.mesg(), "订单'99'不存在");
  // An operator with no grant passes the role check and is stopped for want of clients; the
  // production role at the end of the test is stopped earlier, with a different message.
  r = call("GET", "/api/ui/order?t=" + token(kestlib::RoleOperator, 13800000002));
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.mesg(), "您没有被分配任何客户（网络）");
  r = call("PUT", "/api/ui/order?t=" + t_);
  // A refusal travels in the envelope's code while the HTTP status stays 200, so the two are
  // checked apart.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.code(), 405);
  EXPECT_EQ(r.mesg(), "method not allowed");
  EXPECT_EQ(call("GET", "/api/ui/order?t=" + token(kestlib::RoleProduction, 13800000003)).mesg(), "您无权下单或查看订单");
}

TEST_F(Shipping, RefusalsWriteNothing) {
  workbook("good.xlsx", {{"sn"}, {"C-1-2381-1"}});
  workbook("header.xlsx", {{"serial"}, {"C-1-2381-1"}});
  workbook("gap.xlsx", {{"SN"}, {"C-1-2381-1"}, {"", "x"}, {"C-1-2381-2"}});
  workbook("only.xlsx", {{"sn"}});
  workbook("held.xlsx", {{"sn"}, {"C-1-2381-3"}});
  workbook("nokest.xlsx", {{"sn"}, {"C-1-2381-4"}});
  write("text.xlsx", "not a workbook");
  // A caller without an account holds no grant: the devices it may take back are those held by
  // the warehouse, such as a part fitted into a device in stock.
  const std::int64_t host = device("C-1-2381-9", "camera", 0, "plovermast");
  // The holder is the host camera's row id, not a network's name. The host lies in the warehouse,
  // so the serial check lets the part through and the orphan's request gets as far as its missing
  // account.
  device("P-1-2381-1", "camera", 1, std::to_string(host), 1005);
  workbook("fitted.xlsx", {{"sn"}, {"P-1-2381-1"}});
  // These two rows are inserted directly, past the API, so they leave no oplog or records behind;
  // they are the 2 orders the loop below counts. Type 0 is a shipping order and type 1 a repair
  // order, which this endpoint reports as not existing.
  const std::int64_t received = rowkit::InsertRow(*db, "orders", {{"type", 0}, {"client", "B:1"}, {"status", 2}});
  const std::int64_t repair = rowkit::InsertRow(*db, "orders", {{"type", 1}, {"client", "B:1"}});
  const std::string orphan = orphanToken(kestlib::RoleOperator, 13800000005);
  // The cases run one after the other on the same rows. The received order is refused with code
  // 200, so only its message and the row counts tell that refusal from a success.
  const Refusal cases[] = {
      {"a file never uploaded", "client=B:1&file=never.xlsx", &t_, 404, "设备文件不存在（未上传？）"},
      {"a file path", "client=B:1&file=../good.xlsx", &t_, 404, "设备文件不存在（未上传？）"},
      {"another header", "client=B:1&file=header.xlsx", &t_, 400, "设备文件格式不对，请参考模板文件"},
      {"a blank first cell", "client=B:1&file=gap.xlsx", &t_, 400, "设备文件格式不对，请参考模板文件"},
      {"the header only", "client=B:1&file=only.xlsx", &t_, 400, "订单至少应有一台设备"},
      {"no workbook", "client=B:1&file=text.xlsx", &t_, 500, ""},
      {"new without a file", "client=B:1", &t_, 400, "新建订单时必须上传文件"},
      {"an unknown order", "id=99999&file=good.xlsx", &t_, 400, "订单'99999'不存在"},
      {"a repair order", fmt::format("id={}&memo=x", repair), &t_, 400, fmt::format("订单'{}'不存在", repair)},
      {"a received order", fmt::format("id={}&memo=x", received), &t_, 200, "订单已结束，不可修改"},
      {"a network not granted", "client=C:1&file=good.xlsx", &t_, 400, "'C:1'不是合法的client"},
      {"no client", "file=good.xlsx", &t_, 400, "客户不能为空"},
      {"a serial held by a network", "client=B:1&file=held.xlsx", &t_, 400, "C-1-2381-3错误，请核对"},
      {"a serial without KestID", "client=B:1&file=nokest.xlsx", &t_, 400, "C-1-2381-4错误，请核对"},
      {"a serial out, back to the warehouse", "client=plovermast&file=good.xlsx", &t_, 400, "C-1-2381-1错误，请核对"},
      {"a courier", "client=B:1&file=good.xlsx&courier=zz", &t_, 400, "'zz'不是合法的courier"},
      {"no account", "client=plovermast&file=fitted.xlsx", &orphan, 500, "'13800000005'账号不存在"},
  };
  for (const Refusal& c : cases) {
    expectReply(post("/api/ui/order", c.form + "&t=" + *c.t), c.code, c.mesg, c.name);
    // The counts are taken after each case, not once at the end, so that a stray write is reported
    // under the name of the case that made it.
    EXPECT_EQ(trov_test::rowCount("orders"), 2) << c.name;
    EXPECT_EQ(trov_test::rowCount("order_item"), 0) << c.name;
    EXPECT_EQ(trov_test::rowCount("oplog"), 0) << c.name;
    EXPECT_EQ(trov_test::rowCount("records"), 0) << c.name;
    // The four are C-1-2381-1, -2, -4 and the host -9; C-1-2381-3 has status 2 and the fitted part
    // status 1. A refused order that had moved a device out of stock would lower the number.
    EXPECT_EQ(trov_test::rowCount("inventory WHERE status=0"), 4) << c.name;
  }
}

TEST_F(Shipping, CreateEditAndReceive) {
  // The header is matched whatever its case, and the first serial is listed twice to show what
  // becomes of a duplicate: one record and one item, but both mentions in the op log.
  workbook("list.xlsx", {{"Sn"}, {"C-1-2381-1"}, {"C-1-2381-2"}, {"C-1-2381-1"}});
  // The form asks for status 0, which a new order does not take: it is read back below as 1.
  Reply r = order("client=B:1&file=list.xlsx&courier=sfx&waybill=SF1&memo=m&status=0");
  ASSERT_EQ(r.code(), 200) << r.body;
  const std::int64_t id = lastOrder();
  EXPECT_EQ(r.mesg(), fmt::format("订单'{}'已创建", id));
  EXPECT_THAT(records(), ElementsAre("C-1-2381-1 发货 发货到澜沧江", "C-1-2381-2 发货 发货到澜沧江"));
  // The workbook is kept under the order's own id, so orders made from files of the same name do
  // not overwrite each other's.
  EXPECT_THAT(trov_test::objectKeys(fmt::format("order/{}/", id)), ElementsAre(fmt::format("order/{}/list.xlsx", id)));
  EXPECT_EQ(lastOpArgs(),
            boost::json::parse(fmt::format(R"({{"action":"create","id":{},"client":"B:1","courier":"sfx","waybill":"SF1",)"
                                           R"("memo":"m","devices":["C-1-2381-1","C-1-2381-2","C-1-2381-1"]}})",
                                           id)));

  // The order as the form shows it: in transit (a new order's status is 1), stamped.
  std::filesystem::remove(store_.path() / "list.xlsx");
  write("t.xlsx", "template");
  // The form answers 500 without its template, even for an existing order, so the template has to
  // be in the object store before the order can be read.
  putObject((store_.path() / "t.xlsx").string(), "order/发货订单模板.xlsx");
  r = call("GET", fmt::format("/api/ui/order?id={}&t={}", id, t_));
  ASSERT_EQ(r.code(), 200) << r.body;
  const auto& o = r.data().at("order");
  EXPECT_EQ(o.at("status"), 1);
  EXPECT_EQ(o.at("status_cn"), "发货中");
  EXPECT_NE(o.at("delivery_time"), "-");
  EXPECT_EQ(o.at("courier_cn"), "顺丰");
  EXPECT_EQ(o.at("client_cn"), "澜沧江");
  EXPECT_EQ(o.at("download"), "http://files.example/dl/list.xlsx");
  EXPECT_EQ(o.at("items").as_array().size(), 2u);
  // The local copy was removed before the GET, so finding it again shows that reading the order
  // fetches its workbook back from the object store.
  EXPECT_TRUE(std::filesystem::exists(store_.path() / "list.xlsx"));

  // An edit without a workbook keeps the items unchecked; status 2 moves them to the network.
  db->Exec("DELETE FROM records");
  // The empty waybill is sent on purpose: a field that is present but empty is written as such,
  // not taken for one left out. The op log checked below likewise holds the id and the two fields
  // sent, and nothing of the client or courier.
  r = order(fmt::format("id={}&waybill=&status=2", id));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.mesg(), fmt::format("订单'{}'已更新", id));
  // Creating the order did not move its devices; the receipt does, setting status 2 and the
  // network as the holder.
  EXPECT_EQ(inventory("C-1-2381-1").status, 2);
  EXPECT_EQ(inventory("C-1-2381-1").ref, "B:1");
  EXPECT_THAT(records(), ElementsAre("C-1-2381-1 收货 澜沧江已收货", "C-1-2381-2 收货 澜沧江已收货"));
  EXPECT_EQ(lastOpArgs(), boost::json::parse(fmt::format(R"({{"action":"update","id":{},"status":2,"waybill":""}})", id)));
  std::string waybill;
  rowkit::Scan(db->QueryRow("SELECT waybill FROM orders WHERE id=?", id), waybill);
  EXPECT_EQ(waybill, "");
  // Status 2 is final: even a step back to 1 is turned away, again with code 200, so the message
  // has to be checked too.
  r = order(fmt::format("id={}&status=1", id));
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.mesg(), "订单已结束，不可修改");

  // Back to the warehouse.
  workbook("back.xlsx", {{"sn"}, {"C-1-2381-2"}});
  // This works because the receipt left the device with B:1, a network the caller is granted. The
  // same client is refused in RefusalsWriteNothing for a serial that already lies in the
  // warehouse.
  r = order("client=plovermast&file=back.xlsx");
  ASSERT_EQ(r.code(), 200) << r.body;
  r = order(fmt::format("id={}&status=2", lastOrder()));
  ASSERT_EQ(r.code(), 200) << r.body;
  // A receipt by the warehouse puts the device back in stock with status 0, where a receipt by a
  // network gives 2.
  EXPECT_EQ(inventory("C-1-2381-2").status, 0);
  EXPECT_EQ(inventory("C-1-2381-2").ref, "plovermast");
}

// Each write of a shipping order answers with one connection in the pool: the client, courier
// and serial checks (KestIDs the lookup cache has not seen) and the locked order are read on
// the request's own transaction.
TEST_F(Shipping, EveryWriteAnswersOnOneConnection) {
  workbook("list.xlsx", {{"sn"}, {"C-1-2381-1"}, {"C-1-2381-2"}});
  workbook("again.xlsx", {{"sn"}, {"C-1-2381-2"}});
  struct Case {
    const char* name;
    // A function rather than a ready form, because the later cases ask for lastOrder(), which
    // exists only once the first case has run.
    std::function<Reply()> request;
    const char* mesg;  // {} stands for the newest order's id
  };
  const Case cases[] = {
      {"a new order", [&] { return order("client=B:1&file=list.xlsx&courier=sfx&waybill=SF1"); }, "订单'{}'已创建"},
      {"new items, client and courier",
       [&] { return order(fmt::format("id={}&client=B:1&file=again.xlsx&courier=sfx", lastOrder())); }, "订单'{}'已更新"},
      {"received", [&] { return order(fmt::format("id={}&status=2", lastOrder())); }, "订单'{}'已更新"},
  };
  for (const Case& c : cases) {
    InitSNCache(*db);  // every serial check misses the cache
    Reply r = trov_test::onOneConnection(c.name, c.request);
    EXPECT_EQ(r.code(), 200) << c.name << ": " << r.body;
    // The id is read after the request, so in the first case it is that of the order just created.
    // The text is picked at run time, hence fmt::runtime.
    EXPECT_EQ(r.mesg(), fmt::format(fmt::runtime(c.mesg), lastOrder())) << c.name;
  }
  // The second case replaced the order's items with again.xlsx, so this device is the one the
  // receipt must have moved.
  EXPECT_EQ(inventory("C-1-2381-2").ref, "B:1");
  EXPECT_EQ(inventory("C-1-2381-2").status, 2);
}

TEST_F(Shipping, ConcurrentReceiptsRecordOnce) {
  workbook("list.xlsx", {{"sn"}, {"C-1-2381-1"}});
  ASSERT_EQ(order("client=B:1&file=list.xlsx").code(), 200);
  const std::int64_t id = lastOrder();
  // Drops the records of the shipping, so that those left at the end come from the receipts alone.
  db->Exec("DELETE FROM records");
  // Either request may win, so the messages are compared in no order. The loser must see the
  // status the winner committed; had both read the order as open, each would have recorded the
  // receipt.
  EXPECT_THAT(twiceAtOnce([&] { return order(fmt::format("id={}&status=2", id)); }),
              ::testing::UnorderedElementsAre(fmt::format("订单'{}'已更新", id), "订单已结束，不可修改"));
  EXPECT_THAT(records(), ElementsAre("C-1-2381-1 收货 澜沧江已收货"));
}

// Edits and receipts of an order wait for the turns of the rows they lock, which an edit that
// stores the order's file takes too: the order's, and at the receipt its devices', named by the
// workbook or learnt from the stored order.
TEST_F(Shipping, WritesWaitForTheTurnsOfTheOrderAndItsDevices) {
  workbook("list.xlsx", {{"sn"}, {"C-1-2381-1"}});
  // The serial is in lower case here while its turn is held under the upper-case key, and the
  // stored serial's case below does the reverse: both spellings must lead to the same turn.
  workbook("again.xlsx", {{"sn"}, {"c-1-2381-2"}});
  ASSERT_EQ(order("client=B:1&file=list.xlsx").code(), 200);
  const std::int64_t first = lastOrder();
  // A second order for the same camera is accepted because the first has not been received, so the
  // camera still counts as in the warehouse. The last case needs it, since the case before closes
  // the first order.
  ASSERT_EQ(order("client=B:1&file=list.xlsx").code(), 200);
  const std::int64_t second = lastOrder();
  struct Case {
    const char* name;
    std::string key;
    std::string form;
    std::int64_t order;
  } cases[] = {
      {"an edit", orderKey(first), fmt::format("id={}&waybill=SF2", first), first},
      {"a receipt of the stored devices", serialKey("c-1-2381-1"), fmt::format("id={}&status=2", first), first},
      {"a receipt of a workbook's devices", serialKey("C-1-2381-2"), fmt::format("id={}&status=2&file=again.xlsx", second),
       second},
  };
  for (const Case& c : cases) {
    // The request runs while the turn of c.key is held elsewhere, and it must still succeed once
    // that turn is free: waiting delays a write but does not refuse it.
    Reply r = trov_test::whileTurnHeld(c.name, c.key, [&] { return order(c.form); });
    EXPECT_EQ(r.code(), 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.mesg(), fmt::format("订单'{}'已更新", c.order)) << c.name;
  }
  EXPECT_EQ(inventory("C-1-2381-1").ref, "B:1");
  EXPECT_EQ(inventory("C-1-2381-2").ref, "B:1");
}

// The registration task with seams: what it posts, the retry of a refusal, no token.
class Registration : public trov_test::OrderApis {
 protected:
  void SetUp() override {
    OrderApis::SetUp();
    // The last argument ties the network to the scheduler row of the same ident, which is how the
    // task gets from an order's client to a host and port.
    trov_test::network("B:1", "澜沧江", 1, "a1b2");
    db->Exec("REPLACE INTO scheduler (ident,type,host,http_port) VALUES ('a1b2','A','sched.example',8080)");
    device("C-1-2381-1", "camera", 2, "B:1", 1001);
    device("S-1-2381-1", "station", 2, "B:1", 1002);
    device("C-1-2381-4", "camera", 2, "B:1");  // no KestID: never sent
    order_ = rowkit::InsertRow(*db, "orders", {{"type", 0}, {"client", "B:1"}, {"status", 2}});
    for (const char* s : {"C-1-2381-1", "S-1-2381-1", "C-1-2381-4"}) {
      db->Exec("INSERT INTO order_item (order_id,serial) VALUES (?,?)", order_, s);
    }
  }
  std::int64_t order_ = 0;
};

TEST_F(Registration, PostsEachDeviceAndRetriesRefusals) {
  std::vector<std::string> posted;
  int pauses = 0;
  RegistrationSeams seams;
  seams.token = [](const std::string& ident) -> std::optional<std::string> {
    return ident == "a1b2" ? std::optional<std::string>("sched-token") : std::nullopt;
  };
  seams.post = [&](const kestlib::SchedulerAddr& at, const std::string& token, const std::string& network,
                   const DeviceRegistration& d) {
    // Noted before the refusal is raised, so refused attempts are in the list as well.
    posted.push_back(fmt::format("{}:{} {} {} {} {} {}", at.host, at.httpPort, token, network, d.kestid, d.type, d.serial));
    // The station is refused twice.
    if (d.type == "station" && std::count_if(posted.begin(), posted.end(), [](const std::string& p) {
                                   return p.find("station") != std::string::npos;
                                 }) < 3) {
      throw std::runtime_error("busy");
    }
  };
  seams.pause = [&] { ++pauses; };
  createDevice(order_, seams);
  EXPECT_THAT(posted, ElementsAre("sched.example:8080 sched-token B:1 1001 camera C-1-2381-1",
                                  "sched.example:8080 sched-token B:1 1002 station S-1-2381-1",
                                  "sched.example:8080 sched-token B:1 1002 station S-1-2381-1",
                                  "sched.example:8080 sched-token B:1 1002 station S-1-2381-1"));
  // The first pass posts both devices and the station is refused, the second posts the station
  // alone and is refused, the third succeeds: a pause between passes, so two, and none after the
  // last.
  EXPECT_EQ(pauses, 2);
}

TEST_F(Registration, TheSchedulerReceivesTheForm) {
  fakes::FakeScheduler sched;
  sched.writeRow(*db);
  db->Exec("UPDATE net_assign SET ident=? WHERE name='B:1'", sched.ident());
  // The first post of 1002 is refused; the second pass brings it in.
  std::atomic<bool> refused = false;
  // The kestid is tested first, so the post of 1001 leaves the flag alone; exchange returns false
  // just once, which gives 1002 a single 409.
  sched.route("/api/device", [&](const fakes::Recorded& r) {
    if (r.field("kestid") == "1002" && !refused.exchange(true)) {
      return fakes::Reply::envelope(409, nullptr, "busy");
    }
    return fakes::Reply::envelope(200, nullptr, "OK");
  });
  // Starts from the service's own seams and replaces the token and the pause, so the post under
  // test is the real one, sent over HTTP to the fake.
  RegistrationSeams seams = serviceSeams();
  seams.token = [&](const std::string& ident) -> std::optional<std::string> {
    return ident == sched.ident() ? std::optional<std::string>("sched-token") : std::nullopt;
  };
  int pauses = 0;
  seams.pause = [&] { ++pauses; };
  createDevice(order_, seams);
  EXPECT_EQ(pauses, 1);
  std::vector<std::string> forms;
  for (const auto& r : sched.requests("/api/device")) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.rawQuery, "");  // the token travels in the form only
    forms.push_back(fmt::format("{} {} {} {}", r.field("t"), r.field("network"), r.field("kestid"), r.field("props")));
  }
  // Three requests for two devices: 1001 is accepted at once and not sent again, while 1002
  // appears for the refusal and for the retry, with the same form.
  EXPECT_THAT(forms, ElementsAre("sched-token B:1 1001 type:camera,serial:C-1-2381-1",
                                 "sched-token B:1 1002 type:station,serial:S-1-2381-1",
                                 "sched-token B:1 1002 type:station,serial:S-1-2381-1"));
}

TEST_F(Registration, WithoutATokenNothingIsSent) {
  // Set up before the task runs, so that what it logs is captured.
  logra_test::CapturedRecords log;
  bool called = false;
  RegistrationSeams seams;
  // An empty optional stands for a token that could not be had; the task then logs the failure and
  // returns without posting or raising.
  seams.token = [](const std::string&) { return std::optional<std::string>(); };
  seams.post = [&](const kestlib::SchedulerAddr&, const std::string&, const std::string&, const DeviceRegistration&) {
    called = true;
  };
  seams.pause = [] {};
  createDevice(order_, seams);
  EXPECT_FALSE(called);
  std::string text;
  for (const auto& item : log.items()) text += logra_test::body(item);
  EXPECT_THAT(text, ::testing::HasSubstr("Create device token load err order"));
}

TEST_F(Registration, RemovalDeletesTheDeviceFiles) {
  initDeviceIndex();
  // The first two are KestIDs of the order's items; 7 belongs to no item and must outlive the
  // removal, though its device is in the same network.
  for (std::uint32_t id : {1001u, 1002u, 7u}) {
    trov::device d;
    d.KestID = id;
    d.Type = "camera";
    d.Network = "B:1";
    d.Save();
  }
  removeDevice(order_);
  // The path follows from the KestID alone, so a device with no other field set is enough to find
  // the file.
  EXPECT_FALSE(std::filesystem::exists(trov::device{.KestID = 1001}.path()));
  EXPECT_FALSE(std::filesystem::exists(trov::device{.KestID = 1002}.path()));
  EXPECT_TRUE(std::filesystem::exists(trov::device{.KestID = 7}.path()));
}

}  // namespace
}  // namespace trov
