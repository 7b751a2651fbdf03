// Repair orders and repair records over real HTTP on loopback with real sessions, the private
// server and the object store: an order's life from creation to receipt, the serial search,
// the record's detail, its closes and their refusals, and the record list.
#include "trov/orders/orders_test_support.h"
#include "trov/orders/repair.h"

#include "trov/manufacturing/objects.h"
#include "trov/row_turns_test_support.h"
#include "trov/store_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace trov {
namespace {

using ::testing::ElementsAre;

// A camera C-1-2381-1 shipped to B:1 with its main board and communication board fitted, spare
// boards in several states, and the plans that give them their production data.
class Repairs : public trov_test::OrderApis {
 protected:
  // Order matters here: the base fixture is set up first, each plan needs the sku made from a
  // product number, and the boards need camera_, the inventory row id of the camera they are
  // fitted to.
  void SetUp() override {
    OrderApis::SetUp();
    t_ = token(kestlib::RoleManager, kStaff);
    trov_test::account(13800000009, "旁人");  // an account of nothing
    // kStaff gets B:1 and not B:2, though both networks exist, so a refusal for B:2 in the tests
    // below comes from the missing grant and not from an unknown client.
    grant(kStaff, "B:1");
    trov_test::network("B:1", "澜沧江");
    trov_test::network("B:2", "华山");
    trov_test::prod(13, "MB-01", "vuod");
    trov_test::prod(14, "CB-01", "ruod");
    trov_test::prod(101, "TC-01", "camera");
    // The plan's model begins the serials it covers: "C-1" with batch "2381" stands for C-1-2381-1
    // and C-1-2381-2, and "13-21" for the boards 13-21-2381-n. Materials and model names in the
    // replies are found through this link.
    plan(trov_test::sku("camera", 101, "200000001", std::nullopt), "camera", "C-1");
    plan(trov_test::sku("vuod", 13, "100000013", std::nullopt), "vuod", "13-21");
    plan(trov_test::sku("ruod", 14, "100000014", std::nullopt), "ruod", "14-13");
    // The arguments after the class are the inventory status and its reference. Status 2 refers to
    // the client that holds the device, 1 to the inventory row id, as text, of the device a part
    // is fitted to, and 0 and 3 to the warehouse "plovermast". So the camera must exist before its
    // two boards.
    camera_ = device("C-1-2381-1", "camera", 2, "B:1", 1001, "2024-03-05 08:00:00");
    device("13-21-2381-1", "vuod", 1, std::to_string(camera_), 0, "2024-03-05 07:00:00");
    device("14-13-2381-1", "ruod", 1, std::to_string(camera_), 0, "2024-03-05 07:30:00");
    device("13-21-2381-2", "vuod", 0, "plovermast");                    // a spare in stock
    device("13-21-2381-3", "vuod", 1, "777");                           // fitted elsewhere
    device("13-21-2381-4", "vuod", 3, "plovermast");                    // scrapped
    device("13-21-2381-5", "vuod", 0, "plovermast");                    // under repair
    device("C-1-2381-2", "camera", 0, "plovermast", 1002);              // in the warehouse
    // The inventory row of 13-21-2381-5 looks like that of the free spare 13-21-2381-2; this
    // pending repair row is what makes the board unusable as a replacement. The row sets no status
    // and counts as pending. Its early date puts it last in the record list, which runs from
    // newest to oldest.
    rowkit::InsertRow(*db, "repair",
                      {{"serial", "13-21-2381-5"}, {"order_id", 0}, {"creator", ident(kStaff)}, {"created", "2024-01-01"}});
  }
  // Inserts one plan. Class and model vary by call, while the batch stays "2381", so a device made
  // in a test needs that batch in its serial to fall under a plan.
  static void plan(std::int64_t sku, const std::string& cls, const std::string& model) {
    rowkit::InsertRow(*db, "mfg_plan",
                      {{"sku", sku}, {"class", cls}, {"plan", 9}, {"status", 1}, {"model", model}, {"batch", "2381"},
                       {"creator", "c0ffee"}});
  }
  // Both helpers append the token as one more pair. A form may already end in "&", as "id=5&"
  // does; the body then holds an empty pair, "id=5&&t=...", and the cases below count on that
  // being harmless.
  Reply order(const std::string& form) { return post("/api/repair/order", form + "&t=" + t_); }
  Reply repair(const std::string& form) { return post("/api/repair", form + "&t=" + t_); }
  // The pending repair record of the camera, made by receiving its repair order.
  std::int64_t receivedCamera() {
    // The upload has to be in the store before the order names it, since an item file that was not
    // uploaded fails the order with code 500.
    write("fault.pdf", "fault photo");
    Reply r = order(R"(client=B:1&status=0&items=[{"serial":"C-1-2381-1","file":"fault.pdf","memo":"不开机"}])");
    EXPECT_EQ(r.code(), 200) << r.body;
    const std::int64_t id = lastOrder();
    // Goes from status 0 straight to 2, without the step of sending back. The receipt puts the
    // camera back in the warehouse and opens the repair record whose id is returned.
    EXPECT_EQ(order(fmt::format("id={}&status=2", id)).code(), 200);
    std::int64_t rid = 0;
    rowkit::Scan(db->QueryRow("SELECT id FROM repair WHERE serial='C-1-2381-1'"), rid);
    // The receipt has written its own tracking record. Clearing the table lets a test compare
    // records() with just what its close writes.
    db->Exec("DELETE FROM records");
    return rid;
  }
  // Packs four row counts into one number, so that "nothing was written" is a single comparison.
  // After receivedCamera() there are 2 repair rows, no lines, no tracking records and 3 fitted
  // parts (13-21-2381-1, 14-13-2381-1, 13-21-2381-3), which gives 2003. The value has meaning when
  // compared with an earlier one from the same test.
  std::int64_t changes() {
    return trov_test::rowCount("repair") * 1000 + trov_test::rowCount("repair_item") * 100 +
           trov_test::rowCount("records") * 10 + trov_test::rowCount("inventory WHERE status=1");
  }
  std::string t_;
  // Inventory row id of C-1-2381-1. A part counts as fitted to the camera when its own row has
  // status 1 and this id, as text, for its reference.
  std::int64_t camera_ = 0;
};

// Walks one order through statuses 0, 1 and 2 and checks after each step what has moved. Every
// step builds on the state left by the one before.
TEST_F(Repairs, AnOrderFromCreationToReceipt) {
  write("fault.pdf", "fault photo");
  // The second entry repeats the serial. The order must end up with one item and with the file of
  // the first entry, as the object list and the item count below check.
  Reply r = order(R"(client=B:1&courier=self&waybill=W1&items=[{"serial":"C-1-2381-1","file":"fault.pdf","memo":"不开机"},)"
                  R"({"serial":"C-1-2381-1","memo":"dup"}])");
  ASSERT_EQ(r.code(), 200) << r.body;
  const std::int64_t id = lastOrder();
  EXPECT_EQ(r.mesg(), fmt::format("订单'{}'已创建", id));
  // Uploads are kept under the order's own id, so the same file name in two orders makes two
  // objects.
  EXPECT_THAT(trov_test::objectKeys(fmt::format("order/{}/", id)), ElementsAre(fmt::format("order/{}/fault.pdf", id)));
  // Creating an order at the default status leaves no trace on the device; tracking starts when
  // the order is sent back or received.
  EXPECT_TRUE(records().empty());

  // The form with the order and its summary; "self" is the last courier.
  r = call("GET", fmt::format("/api/repair/order?id={}&t={}", id, t_));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data().at("clients"), boost::json::parse(R"([{"name":"B:1","title":"澜沧江"}])"));
  EXPECT_EQ(r.data().at("couriers").as_array().back(), boost::json::parse(R"({"id":"self","name":"自带"})"));
  EXPECT_EQ(r.data().at("order").at("courier"), "self");
  EXPECT_EQ(r.data().at("order").at("status_cn"), "待发货");
  EXPECT_EQ(r.data().at("order").at("items").as_array().size(), 1u);
  // The summary groups the items by hardware name, and its count is text: "1", not 1.
  EXPECT_EQ(r.data().at("summary"), boost::json::parse(R"([{"name":"红外相机","count":"1"}])"));

  // Sent back: the serials checked again, records "维修发货".
  r = order(fmt::format("id={}&status=1", id));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.mesg(), fmt::format("订单'{}'已更新", id));
  EXPECT_THAT(records(), ElementsAre("C-1-2381-1 维修发货 从澜沧江发回"));
  // Received: back in stock, records "维修收货", one pending repair record.
  r = order(fmt::format("id={}&status=2", id));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_THAT(records(), ElementsAre("C-1-2381-1 维修发货 从澜沧江发回", "C-1-2381-1 维修收货 "));
  // Before the receipt the camera had status 2 with B:1 as its reference. Receiving it through an
  // edit of the order is what brings it back to the warehouse.
  EXPECT_EQ(inventory("C-1-2381-1").status, 0);
  EXPECT_EQ(inventory("C-1-2381-1").ref, "plovermast");
  // The order id in the condition ties the record to this order. That link matters later, because
  // a repair record is found through its repair order.
  std::int64_t pending = 0;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM repair WHERE serial='C-1-2381-1' AND status=0 AND order_id=?", id),
               pending);
  EXPECT_EQ(pending, 1);
  // The operation log keeps the action, the id and the changed field. The doubled braces are fmt's
  // escape for single ones in the JSON text.
  EXPECT_EQ(lastOpArgs(), boost::json::parse(fmt::format(R"({{"action":"update","id":{},"status":2}})", id)));
  // One log row for each accepted write: creation, sending back, receipt. The refused edit that
  // follows must leave the count at 3.
  EXPECT_EQ(trov_test::rowCount("oplog"), 3);
  // Received orders are closed to edits; the refusal writes nothing.
  r = order(fmt::format("id={}&status=1", id));
  // This refusal carries code 200, the same as a success, so the message is what tells the two
  // apart.
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.mesg(), "订单已结束，不可修改");
  EXPECT_EQ(trov_test::rowCount("oplog"), 3);
}

// Runs bad orders one after another on the same database and checks after each that no order, item
// or log row was added. The second half covers a failing log row, ids of another order type, and
// the checks made before the form is looked at.
TEST_F(Repairs, OrderRefusalsWriteNothing) {
  // Type 0 marks an order that is not a repair order; type 1 is the repair kind. This row is the
  // single one in the table during the cases, which is why the count of orders is expected to stay
  // 1.
  std::int64_t shipping = rowkit::InsertRow(*db, "orders", {{"type", 0}, {"client", "B:1"}});
  const std::string orphan = orphanToken(kestlib::RoleManager, 13800000005);
  // The grant is written for a phone number that has no account. It must give the caller nothing,
  // as the last case checks with B:1.
  grant(13800000005, "B:1");
  const std::string item = R"(items=[{"serial":"C-1-2381-1"}])";
  // Each case breaks one thing in an otherwise good form, so the expected message shows which
  // check refused it. The token is held by pointer because one case uses the orphan's and the
  // others t_.
  const Refusal cases[] = {
      {"no client", item, &t_, 400, "客户不能为空"},
      {"empty client", "client=&" + item, &t_, 400, "客户不能为空"},
      {"a network not granted", "client=B:2&" + item, &t_, 400, "'B:2'不是合法的client"},
      {"no items", "client=B:1", &t_, 400, "至少要选择一个产品"},
      {"a serial in the warehouse", R"(client=B:1&items=[{"serial":"C-1-2381-2"}])", &t_, 400, "C-1-2381-2错误，请核对"},
      {"a file path", R"(client=B:1&items=[{"serial":"C-1-2381-1","file":"../x"}])", &t_, 400, "'../x'不是合法的文件名"},
      {"a courier", "client=B:1&courier=zz&" + item, &t_, 400, "'zz'不是合法的courier"},
      {"a shipping order's id", fmt::format("id={}&client=B:1&", shipping) + item, &t_, 400,
       fmt::format("订单'{}'不存在", shipping)},
      {"bad items", "client=B:1&items=[1", &t_, 500, ""},
      {"a file never uploaded", R"(client=B:1&items=[{"serial":"C-1-2381-1","file":"never.pdf"}])", &t_, 500, ""},
      {"no account: no grants either", "client=B:1&" + item, &orphan, 400, "'B:1'不是合法的client"},
  };
  for (const Refusal& c : cases) {
    expectReply(post("/api/repair/order", c.form + "&t=" + *c.t), c.code, c.mesg, c.name);
    EXPECT_EQ(trov_test::rowCount("orders"), 1) << c.name;
    EXPECT_EQ(trov_test::rowCount("order_item"), 0) << c.name;
    EXPECT_EQ(trov_test::rowCount("oplog"), 0) << c.name;
  }
  // An edit that names no client reaches the log row, which needs the account (an order of the
  // warehouse: without an account the caller holds no grant).
  const std::int64_t own = rowkit::InsertRow(*db, "orders", {{"type", 1}, {"client", "plovermast"}, {"memo", "m"}});
  db->Exec("INSERT INTO order_item (order_id,serial) VALUES (?,'C-1-2381-1')", own);
  // Without a client in the form there is no grant to test, so the request gets as far as the log
  // row and fails there. The memo read back below must still be "m": the edit and its log row take
  // effect together or not at all.
  Reply r = post("/api/repair/order", fmt::format("id={}&memo=changed&t={}", own, orphan));
  EXPECT_EQ(r.code(), 500) << r.body;
  EXPECT_EQ(r.mesg(), "'13800000005'账号不存在");
  std::string memo;
  rowkit::Scan(db->QueryRow("SELECT memo FROM orders WHERE id=?", own), memo);
  EXPECT_EQ(memo, "m");
  // The row exists, but its type is 0, so the repair order form answers as if the id were unknown.
  r = call("GET", "/api/repair/order?id=" + std::to_string(shipping) + "&t=" + t_);
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.mesg(), fmt::format("'{}'订单不存在", shipping));
  r = call("PUT", "/api/repair/order?t=" + t_);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed\n");
  // The same PUT that gave 405 above now gets the permission message, which shows that the role is
  // checked before the method.
  r = call("PUT", "/api/repair/order?t=" + token(kestlib::RoleProduction, 13800000006));
  EXPECT_EQ(r.mesg(), "您没有维修订单管理权限");
  // A manager without a single grant is stopped at the form itself, with 403, since there would be
  // no client to choose.
  r = call("GET", "/api/repair/order?t=" + token(kestlib::RoleManager, 13800000007));
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.mesg(), "您没有被分配任何客户（网络）");
}

// An order may be created as already received. It writes the receipt record and opens the repair
// record in the same request, but leaves the inventory alone, unlike a receipt made by editing a
// stored order.
TEST_F(Repairs, ANewOrderAtStatusTwoOpensRecordsAtOnce) {
  Reply r = order(R"(client=B:1&status=2&items=[{"serial":"C-1-2381-1"}])");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_THAT(records(), ElementsAre("C-1-2381-1 维修收货 "));
  EXPECT_EQ(trov_test::rowCount("repair WHERE serial='C-1-2381-1'"), 1);
  EXPECT_EQ(inventory("C-1-2381-1").status, 2);  // a new order moves no inventory
}

TEST_F(Repairs, ConcurrentReceiptsRecordOnce) {
  Reply r = order(R"(client=B:1&items=[{"serial":"C-1-2381-1"}])");
  const std::int64_t id = lastOrder();
  // Both requests answer with code 200, so the messages are compared. Either may win, hence the
  // unordered match; the loser must find the order already closed.
  EXPECT_THAT(twiceAtOnce([&] { return order(fmt::format("id={}&status=2", id)); }),
              ::testing::UnorderedElementsAre(fmt::format("订单'{}'已更新", id), "订单已结束，不可修改"));
  EXPECT_EQ(trov_test::rowCount("repair WHERE serial='C-1-2381-1'"), 1);
  EXPECT_THAT(records(), ElementsAre("C-1-2381-1 维修收货 "));
}

// Checks which orders and serials a caller can see, by type, grant, status and holder, and in what
// order they come.
TEST_F(Repairs, OrderListAndSerialSearch) {
  // The creation dates run against the ids on purpose: b is newest, then a, then c, while the ids
  // rise a, b, c. The expected lists therefore show sorting by date, newest first.
  const std::int64_t a = rowkit::InsertRow(*db, "orders", {{"type", 1}, {"client", "B:1"}, {"created", "2024-01-02"}});
  const std::int64_t b = rowkit::InsertRow(*db, "orders", {{"type", 1}, {"client", "B:2"}, {"created", "2024-01-03"}});
  const std::int64_t c =
      rowkit::InsertRow(*db, "orders", {{"type", 1}, {"client", "plovermast"}, {"status", 2}, {"created", "2024-01-01"}});
  // A type 0 order at a client the caller may see. It has to stay out of every list below.
  rowkit::InsertRow(*db, "orders", {{"type", 0}, {"client", "B:1"}});
  auto ids = [](const Reply& r) {
    std::vector<std::int64_t> out;
    for (const auto& row : r.data().at("list").as_array()) out.push_back(row.at("id").as_int64());
    return out;
  };
  // With a grant for B:1 the caller sees a, and also c, because orders of the warehouse need no
  // grant; b belongs to B:2 and is left out.
  EXPECT_EQ(ids(call("GET", "/api/repair/orders?t=" + t_)), (std::vector<std::int64_t>{a, c}));
  EXPECT_EQ(ids(call("GET", "/api/repair/orders?status=2&t=" + t_)), (std::vector<std::int64_t>{c}));
  // The client filter narrows what the grants already allow. Neither a nor c matches it, so the
  // list is empty and not an error.
  EXPECT_EQ(ids(call("GET", "/api/repair/orders?client=%E5%8D%8E&t=" + t_)), (std::vector<std::int64_t>{}));
  const std::string all = token(kestlib::RoleManager, 13800000002);
  // The grant "%" covers every client, so b now appears, in first place as the newest.
  grant(13800000002, "%");
  EXPECT_EQ(ids(call("GET", "/api/repair/orders?t=" + all)), (std::vector<std::int64_t>{b, a, c}));

  // Whole devices held by the client; parts in stock for any client the caller may see.
  for (int i = 0; i < 30; ++i) device(fmt::format("13-21-2381-{}", 100 + i), "vuod", 0, "plovermast");
  // The search text may stand anywhere in the serial: "2381" is in the middle of C-1-2381-1. The
  // other camera has the same batch but lies in the warehouse, not at B:1, and without a kind the
  // boards are left out too.
  Reply r = call("GET", "/api/repair/findsn?sn=2381&client=B:1&t=" + t_);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), boost::json::parse(R"([{"model":"TC-01","serial":"C-1-2381-1","tlabel":"红外相机","type":"camera"}])"));
  // The loop above adds 30 matching boards, numbers 100 to 129, so the 20 rows expected here are
  // the limit of the search and not the number of matches.
  r = call("GET", "/api/repair/findsn?sn=13-21&client=B:1&kind=0&t=" + t_);
  EXPECT_EQ(r.data().as_array().size(), 20u);
  // This caller holds no grant at all. The one row is C-1-2381-2, the sole camera in the
  // warehouse.
  r = call("GET", "/api/repair/findsn?sn=C&client=plovermast&t=" + token(kestlib::RoleManager, 13800000003));
  EXPECT_EQ(r.code(), 200) << r.body;  // the warehouse needs no grant
  EXPECT_EQ(r.data().as_array().size(), 1u);
  r = call("GET", "/api/repair/findsn?sn=C&client=B:2&t=" + t_);
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.mesg(), "您没有管理此客户下设备的权限");
  // The answer depends on what the caller holds: someone with grants for other clients gets 403
  // for B:2, someone with no grants gets 404.
  r = call("GET", "/api/repair/findsn?sn=C&client=B:2&t=" + token(kestlib::RoleManager, 13800000004));
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.mesg(), "您的网络授权为空");
}

TEST_F(Repairs, DetailOfAPendingRecord) {
  const std::int64_t id = receivedCamera();
  // Puts a test report where the detail looks for it, under "rpt/" and the serial. The content is
  // borrowed from fault.pdf, which is why both files read "fault photo" below, and the upload has
  // to happen before the next line removes the local copy.
  putObject((store_.path() / "fault.pdf").string(), "rpt/C-1-2381-1/test report.pdf");
  // With the local copy gone, finding fault.pdf again after the request proves that the view
  // fetched it from the object store.
  std::filesystem::remove(store_.path() / "fault.pdf");
  Reply r = call("GET", fmt::format("/api/repair?id={}&t={}", id, t_));
  ASSERT_EQ(r.code(), 200) << r.body;
  // Comparing parsed JSON ignores the order of keys, so the order of the fields is checked on the
  // raw text.
  EXPECT_LT(r.body.find("\"fault_resource\""), r.body.find("\"fault_describe\""));  // a record: declared order
  EXPECT_EQ(r.data(), boost::json::parse(fmt::format(
                          R"({{"id":{},"type":0,"name":"红外相机","material":"200000001","model":"TC-01",)"
                          R"("serial":"C-1-2381-1",)"
                          R"("report":[{{"file":"test report.pdf","download":"http://files.example/dl/test report.pdf"}}],)"
                          R"("fault_resource":[{{"file":"fault.pdf","download":"http://files.example/dl/fault.pdf"}}],)"
                          R"("fault_describe":"不开机",)"
                          R"("parts":[{{"class":"相机主板","serial":"13-21-2381-1","model":"MB-01"}},)"
                          R"({{"class":"相机通信板","serial":"14-13-2381-1","model":"CB-01"}}],)"
                          R"("repair_items":[],"status":0}})",
                          id)));
  EXPECT_EQ(read("fault.pdf"), "fault photo");
  EXPECT_EQ(read("test report.pdf"), "fault photo");
  r = call("GET", "/api/repair?id=99999&t=" + t_);
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.mesg(), "99999维修记录不存在");
  // A record whose creator has no account is not found.
  db->Exec("UPDATE repair SET creator='gone' WHERE id=?", id);
  EXPECT_EQ(call("GET", fmt::format("/api/repair?id={}&t={}", id, t_)).code(), 404);
}

// Sends refused closes at one pending record. It has to stay pending throughout: if one of them
// went through, the cases after it would meet a closed record and answer differently.
TEST_F(Repairs, ClosingRefusalsChangeNothing) {
  const std::int64_t id = receivedCamera();
  // Ends in "&" so that the cases can append further pairs directly.
  const std::string sid = "id=" + std::to_string(id) + "&";
  auto items = [](const std::string& json) { return "repair_items=" + json + "&"; };
  struct Case {
    const char* name;
    std::string form;
    int code;
    std::string mesg;
  };
  // The cases for parts keep the old board 13-21-2381-1 valid and vary the replacement, so each
  // reaches a different check: wrong class, an open repair record, fitted in another device,
  // scrapped. In the recover case the first serial does belong to the camera and the second does
  // not; one bad serial refuses the whole close.
  const Case cases[] = {
      {"unknown", "id=99999&status=1", 404, "99999维修记录不存在"},
      {"no id", "status=1", 404, "0维修记录不存在"},
      {"no status", sid, 304, "状态未修改"},
      {"status 0", sid + "status=0", 304, "状态未修改"},
      {"status 3", sid + "status=3", 400, "调用参数错误"},
      {"type 2", sid + "status=1&type=2", 400, "调用参数错误"},
      {"no items", sid + "status=1", 400, "维修内容内容不能为空"},
      {"blank items", sid + "status=1&" + items("%20"), 400, "维修内容内容不能为空"},
      {"an empty list", sid + "status=1&type=1&" + items("[]"), 400, "维修内容内容不能为空"},
      {"an empty list, whole", sid + "status=1&type=0&" + items("[]"), 400, "维修内容内容不能为空"},
      {"a report path", sid + "status=1&" + items(R"([{"serial":"x","report":"a/b"}])"), 400, "'a/b'不是合法的文件名"},
      {"no serial", sid + "status=1&type=1&" + items(R"([{"serial":""}])"), 400, "SN不能为空"},
      {"another part type", sid + "status=1&type=1&" + items(R"([{"serial":"13-21-2381-1","new_serial":"14-13-2381-1"}])"),
       400, "14-13-2381-1不是可替换的部件类型"},
      {"a part under repair", sid + "status=1&type=1&" + items(R"([{"serial":"13-21-2381-1","new_serial":"13-21-2381-5"}])"),
       400, "部件13-21-2381-5正在维修中，不可使用"},
      {"a part fitted elsewhere",
       sid + "status=1&type=1&" + items(R"([{"serial":"13-21-2381-1","new_serial":"13-21-2381-3"}])"), 400,
       "部件13-21-2381-3已被其他设备使用，不可使用"},
      {"a scrapped part", sid + "status=1&type=1&" + items(R"([{"serial":"13-21-2381-1","new_serial":"13-21-2381-4"}])"),
       400, "部件13-21-2381-4已报废，不可使用"},
      {"a part of another device", sid + "status=2&recover=13-21-2381-1,13-21-2381-2", 400,
       "部件13-21-2381-2不属于设备C-1-2381-1"},
      {"undecodable items", sid + "status=1&" + items("[{"), 500, ""},
      {"a report never uploaded", sid + "status=1&" + items(R"([{"serial":"x","report":"never.pdf"}])"), 500, ""},
  };
  // Taken after the setup, so it includes the record opened by the receipt; the value here is
  // 2003.
  const std::int64_t before = changes();
  for (const Case& c : cases) {
    expectReply(repair(c.form), c.code, c.mesg, c.name);
    EXPECT_EQ(changes(), before) << c.name;
    // changes() counts fitted parts and would miss a change of the camera from 0 to 3, so its
    // status is checked separately.
    EXPECT_EQ(inventory("C-1-2381-1").status, 0) << c.name;
  }
  Reply r = call("PUT", "/api/repair?t=" + t_);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(call("GET", "/api/repair?t=" + token(kestlib::RoleOperator, 13800000008)).mesg(), "您没有维修管理权限");
}

// Closes a record by parts and follows the effects through inventory, tracking records, the
// follow-up record, the stored report and the detail view.
TEST_F(Repairs, ReplacingAPart) {
  const std::int64_t id = receivedCamera();
  write("r.pdf", "report");
  write("fault.pdf", "someone else's upload");  // a close stages nothing over it
  // The last entry of a part counts; entries of no part of the device are ignored.
  Reply r = repair(fmt::format(
      R"(id={}&status=1&type=1&repair_items=[{{"serial":"13-21-2381-1","describe":"first"}},)"
      R"({{"serial":"99-1-1-1","describe":"not ours"}},)"
      R"({{"serial":"13-21-2381-1","describe":"换主板","new_serial":"13-21-2381-2","report":"r.pdf"}},)"
      R"({{"serial":"14-13-2381-1","describe":"检查"}}])",
      id));
  ASSERT_EQ(r.code(), 200) << r.body;
  // The boards change places: the old one returns to the warehouse with status 0, and the new one
  // takes status 1 with the camera's row id. The communication board has a line but no new_serial,
  // so it stays fitted.
  EXPECT_EQ(inventory("13-21-2381-1").status, 0);
  EXPECT_EQ(inventory("13-21-2381-1").ref, "plovermast");
  EXPECT_EQ(inventory("13-21-2381-2").status, 1);
  EXPECT_EQ(inventory("13-21-2381-2").ref, std::to_string(camera_));
  EXPECT_EQ(inventory("14-13-2381-1").status, 1);
  // The order is part of the expectation: first the camera's own line with the record id, then the
  // new board going in, then the old one coming out.
  EXPECT_THAT(records(), ElementsAre(fmt::format("C-1-2381-1 维修完成 repair:{}", id),
                                     "13-21-2381-2 装配 装配至 红外相机 C-1-2381-1",
                                     "13-21-2381-1 拆除 已从 红外相机 C-1-2381-1 拆除"));
  EXPECT_EQ(trov_test::rowCount("repair WHERE serial='13-21-2381-1' AND status=0"), 1);  // the old part's follow-up
  EXPECT_THAT(trov_test::objectKeys(fmt::format("repair/{}/", id)), ElementsAre(fmt::format("repair/{}/r.pdf", id)));
  // Closing loads the record without fetching its files, so the fault.pdf of the order does not
  // overwrite another upload of the same name. The view further down does fetch files and comes
  // after this check for that reason.
  EXPECT_EQ(read("fault.pdf"), "someone else's upload");
  r = call("GET", fmt::format("/api/repair?id={}&t={}", id, t_));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data().at("status"), 1);
  EXPECT_EQ(r.data().at("type"), 1);
  // Four entries were sent and two lines remain: "first" gave way to the later entry for the same
  // board, and 99-1-1-1 is no part of the camera. new_model is MB-01 because the spare falls under
  // the same plan, 13-21, and a line without a report has an empty download link.
  EXPECT_EQ(r.data().at("repair_items"),
            boost::json::parse(R"([{"class":"相机主板","describe":"换主板","download":"http://files.example/dl/r.pdf",)"
                               R"("model":"MB-01","new_model":"MB-01","new_serial":"13-21-2381-2","report":"r.pdf",)"
                               R"("serial":"13-21-2381-1"},)"
                               R"({"class":"相机通信板","describe":"检查","download":"","model":"CB-01","new_model":"",)"
                               R"("new_serial":"","report":"","serial":"14-13-2381-1"}])"));
  // Closed: every later POST is the code-200 refusal.
  r = repair(fmt::format("id={}&status=2", id));
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.mesg(), "设备C-1-2381-1已完成维修，不可更改");
}

// A spare shipped to a client fits when the caller may reach that client; one of another client
// is refused as orders refuse its serial, and nothing of the close is written.
TEST_F(Repairs, ASpareOutAtAClientFitsOnlyFromTheCallersClients) {
  // Both spares have status 2, out at a client, and differ only in the client: B:2 is not granted
  // to the caller, B:1 is.
  device("13-21-2381-6", "vuod", 2, "B:2");
  device("13-21-2381-7", "vuod", 2, "B:1");
  const std::int64_t id = receivedCamera();
  struct Case {
    const char* name;
    const char* spare;
    bool fits;
  };
  // On one pending record: the refusal leaves it pending for the next case.
  const Case cases[] = {
      {"a spare of another client", "13-21-2381-6", false},
      {"a spare of the caller's client", "13-21-2381-7", true},
  };
  for (const Case& c : cases) {
    // Read anew in each pass, so that a refused case is compared with the state just before its
    // own request.
    const std::int64_t before = changes();
    Reply r = repair(fmt::format(R"(id={}&status=1&type=1&repair_items=[{{"serial":"13-21-2381-1","new_serial":"{}"}}])",
                                 id, c.spare));
    if (!c.fits) {
      EXPECT_EQ(r.code(), 400) << c.name << ": " << r.body;
      EXPECT_EQ(r.mesg(), std::string(c.spare) + "错误，请核对") << c.name;
      EXPECT_EQ(changes(), before) << c.name;
      EXPECT_EQ(inventory(c.spare).status, 2) << c.name;
      EXPECT_EQ(inventory(c.spare).ref, "B:2") << c.name;
      // The board named for removal must still be fitted: a refused replacement may not leave the
      // camera without one.
      EXPECT_EQ(inventory("13-21-2381-1").status, 1) << c.name;
      continue;
    }
    EXPECT_EQ(r.code(), 200) << c.name << ": " << r.body;
    EXPECT_EQ(inventory(c.spare).status, 1) << c.name;
    EXPECT_EQ(inventory(c.spare).ref, std::to_string(camera_)) << c.name;
    EXPECT_EQ(inventory("13-21-2381-1").ref, "plovermast") << c.name;
  }
}

// Each write of a repair order and each close answers with one connection in the pool: the
// client, courier and serial checks, the locked order and record, the plans of the parts and
// the device that a new part goes into are read on the request's own transaction.
TEST_F(Repairs, EveryWriteAnswersOnOneConnection) {
  write("fault.pdf", "fault photo");
  write("r.pdf", "report");
  // The requests are functions and not ready forms because they need ids that exist once the
  // earlier cases have run.
  struct Case {
    const char* name;
    std::function<Reply()> request;
    std::string mesg;  // "<id>" stands for the newest order's id
  };
  const Case cases[] = {
      {"a new order",
       [&] { return order(R"(client=B:1&courier=sfx&items=[{"serial":"C-1-2381-1","file":"fault.pdf"}])"); },
       "订单'<id>'已创建"},
      {"sent back", [&] { return order(fmt::format("id={}&client=B:1&courier=self&status=1", lastOrder())); },
       "订单'<id>'已更新"},
      {"received", [&] { return order(fmt::format("id={}&status=2", lastOrder())); }, "订单'<id>'已更新"},
      {"repaired by a new part",
       [&] {
         // Looks up the record opened by the receipt one case earlier, the one still at status 0.
         std::int64_t id = 0;
         rowkit::Scan(db->QueryRow("SELECT id FROM repair WHERE serial='C-1-2381-1' AND status=0"), id);
         return repair(fmt::format(R"(id={}&status=1&type=1&repair_items=[{{"serial":"13-21-2381-1",)"
                                   R"("describe":"换主板","new_serial":"13-21-2381-2","report":"r.pdf"}}])",
                                   id));
       },
       "OK"},
      {"not repairable",
       [&] {
         // The case before has closed the camera's record, and a closed one takes no second
         // outcome. A fresh pending row on the same order gives this close something to work on.
         const std::int64_t again = rowkit::InsertRow(
             *db, "repair", {{"serial", "C-1-2381-1"}, {"order_id", lastOrder()}, {"creator", ident(kStaff)}});
         return repair(fmt::format("id={}&status=2&recover=14-13-2381-1", again));
       },
       "OK"},
  };
  // The cases are one continuous life of an order and its camera, so their sequence cannot be
  // changed: create, send back, receive, repair, give up.
  for (const Case& c : cases) {
    Reply r = trov_test::onOneConnection(c.name, c.request);
    EXPECT_EQ(r.code(), 200) << c.name << ": " << r.body;
    std::string mesg = c.mesg;
    // The placeholder is filled in after the request, since the first case creates the very order
    // whose id the message names. The 4 is the length of "<id>".
    if (auto at = mesg.find("<id>"); at != std::string::npos) mesg.replace(at, 4, std::to_string(lastOrder()));
    EXPECT_EQ(r.mesg(), mesg) << c.name;
  }
  // The old board came out at the repair, the new one went with the scrapped camera, the
  // communication board was recovered.
  EXPECT_EQ(inventory("13-21-2381-1").status, 0);
  EXPECT_EQ(inventory("13-21-2381-2").status, 3);
  EXPECT_EQ(inventory("14-13-2381-1").status, 0);
  EXPECT_EQ(inventory("C-1-2381-1").status, 3);
}

// Receipts of repair orders and closes of repair records wait for the turns of the rows they
// lock, which those that store fault files or reports take too: the record's, the devices that
// a receipt takes back (learnt from the stored order), a replacement part, and the device and
// parts of a device that cannot be repaired (learnt from the record).
TEST_F(Repairs, WritesWaitForTheTurnsOfTheirRows) {
  write("fault.pdf", "fault photo");
  ASSERT_EQ(order(R"(client=B:1&status=0&items=[{"serial":"C-1-2381-1","file":"fault.pdf"}])").code(), 200);
  const std::int64_t received = lastOrder();
  // Asks for the id at the moment of the call. The record does not exist until the first case has
  // received the order.
  const auto pending = [] {
    std::int64_t id = 0;
    rowkit::Scan(db->QueryRow("SELECT id FROM repair WHERE serial='C-1-2381-1' AND status=0"), id);
    return id;
  };
  // Each case names one turn that the request must wait for, in a form that may not mention that
  // row at all: 14-13-2381-1 has to be learnt from the record. The first key is written in lower
  // case while the order holds C-1-2381-1, so both spellings must lead to the same turn.
  struct Case {
    const char* name;
    std::function<std::string()> key;  // read once the case before has answered
    std::function<Reply()> request;
    std::string mesg;
  } cases[] = {
      {"a receipt of the stored devices", [] { return serialKey("c-1-2381-1"); },
       [&] { return order(fmt::format("id={}&status=2", received)); }, fmt::format("订单'{}'已更新", received)},
      {"a close of the record", [&] { return repairKey(pending()); },
       [&] { return repair(fmt::format(R"(id={}&status=1&type=0&repair_items=[{{"describe":"重刷固件"}}])", pending())); },
       "OK"},
      {"a replacement part", [] { return serialKey("13-21-2381-2"); },
       [&] {
         const std::int64_t again =
             rowkit::InsertRow(*db, "repair", {{"serial", "C-1-2381-1"}, {"order_id", received}, {"creator", ident(kStaff)}});
         return repair(fmt::format(R"(id={}&status=1&type=1&repair_items=[{{"serial":"13-21-2381-1",)"
                                   R"("new_serial":"13-21-2381-2"}}])",
                                   again));
       },
       "OK"},
      {"the device and parts of a device not repairable", [] { return serialKey("14-13-2381-1"); },
       [&] {
         const std::int64_t again =
             rowkit::InsertRow(*db, "repair", {{"serial", "C-1-2381-1"}, {"order_id", received}, {"creator", ident(kStaff)}});
         return repair(fmt::format("id={}&status=2", again));
       },
       "OK"},
  };
  for (const Case& c : cases) {
    // The key is worked out before the request is sent. For the close of the record this means
    // both look up the same pending id, as nothing closes it in between.
    Reply r = trov_test::whileTurnHeld(c.name, c.key(), c.request);
    EXPECT_EQ(r.code(), 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.name;
  }
  EXPECT_EQ(inventory("13-21-2381-1").status, 0);  // replaced
  EXPECT_EQ(inventory("13-21-2381-2").status, 3);  // fitted, then scrapped with the camera
  EXPECT_EQ(inventory("C-1-2381-1").status, 3);
}

// Two equal closes of one record, at once. The loser must see the finished record and must not
// scrap the camera and its parts a second time.
TEST_F(Repairs, ConcurrentClosesApplyOneOutcome) {
  const std::int64_t id = receivedCamera();
  EXPECT_THAT(twiceAtOnce([&] { return repair(fmt::format("id={}&status=2", id)); }),
              ::testing::UnorderedElementsAre("OK", "设备C-1-2381-1已完成维修，不可更改"));
  EXPECT_EQ(trov_test::rowCount("repair WHERE serial='13-21-2381-1' AND status=2"), 1);
  // A doubled close would give 6 lines instead of 3.
  EXPECT_EQ(trov_test::rowCount("records WHERE operate='无法维修'"), 3);  // the device and its two parts
}

TEST_F(Repairs, TwoClosesNeverFitOneSpare) {
  // Each round: two cameras in for repair, each with a main board of its own, and one spare
  // board that both closes name as the replacement, sent at the same moment.
  struct Side {
    std::string camera, board;
    std::int64_t inventoryID = 0, record = 0;
    Reply reply;
  };
  // A race may not show in a single round, so it is run up to 20 times on fresh serials; the loop
  // ends early once a check has failed, which keeps the output to the round that matters.
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    // Spares take the numbers 500 to 519, cameras and their boards 100 to 139 (100 + 19 * 2 + 1 =
    // 139), so no serial comes up twice across the rounds.
    const std::string spare = fmt::format("13-21-2381-{}", 500 + round);
    device(spare, "vuod", 0, "plovermast");
    std::array<Side, 2> sides;
    // A repair record without its repair order is not found, so each round needs an order. The
    // local name hides the helper order(), which is not used in this test.
    const std::int64_t order = rowkit::InsertRow(*db, "orders", {{"type", 1}, {"client", "B:1"}, {"status", 2}});
    for (int s = 0; s < 2; ++s) {
      Side& side = sides[s];
      side.camera = fmt::format("C-1-2381-{}", 100 + round * 2 + s);
      side.board = fmt::format("13-21-2381-{}", 100 + round * 2 + s);
      side.inventoryID = device(side.camera, "camera", 0, "plovermast");
      // The board refers to the inventory row of its camera, so the camera has to be inserted
      // first.
      device(side.board, "vuod", 1, std::to_string(side.inventoryID));
      side.record =
          rowkit::InsertRow(*db, "repair", {{"serial", side.camera}, {"order_id", order}, {"creator", ident(kStaff)}});
    }
    std::vector<std::thread> threads;
    for (Side& side : sides) {
      // side refers to an element of sides, so each thread fills in the reply of its own element
      // and shares none with the other.
      threads.emplace_back([&] {
        side.reply = repair(fmt::format(R"(id={}&status=1&type=1&repair_items=[{{"serial":"{}","new_serial":"{}"}}])",
                                        side.record, side.board, spare));
      });
    }
    // The replies are written by the threads, so both must have ended before the loop below reads
    // them.
    for (auto& t : threads) t.join();

    // One close fits the spare; the other is refused and its device keeps its own board.
    int fitted = 0;
    for (const Side& side : sides) {
      // Starts at -1, which is no repair status, so a row that was not read cannot pass for a
      // pending one.
      std::int64_t status = -1;
      rowkit::Scan(db->QueryRow("SELECT status FROM repair WHERE id=?", side.record), status);
      const std::int64_t lines = trov_test::rowCount(fmt::format("repair_item WHERE repair_id={}", side.record));
      if (side.reply.code() == 200) {
        ++fitted;
        EXPECT_EQ(inventory(spare).ref, std::to_string(side.inventoryID)) << "round " << round;
        EXPECT_EQ(inventory(side.board).status, 0) << "round " << round;
        EXPECT_EQ(status, 1) << "round " << round;
        EXPECT_EQ(lines, 1) << "round " << round;
        continue;
      }
      EXPECT_EQ(side.reply.code(), 400) << "round " << round << ": " << side.reply.body;
      // The loser is told that the spare is in use, which means it judged the spare after the
      // winner had fitted it, and not from an earlier look at the stock.
      EXPECT_EQ(side.reply.mesg(), fmt::format("部件{}已被其他设备使用，不可使用", spare)) << "round " << round;
      EXPECT_EQ(inventory(side.board).status, 1) << "round " << round;
      EXPECT_EQ(inventory(side.board).ref, std::to_string(side.inventoryID)) << "round " << round;
      // The losing record stays pending and has no lines, so it can still be closed with another
      // board.
      EXPECT_EQ(status, 0) << "round " << round;
      EXPECT_EQ(lines, 0) << "round " << round;
    }
    // Catches both bad endings: 2 if the spare was fitted twice, 0 if the two closes refused each
    // other.
    EXPECT_EQ(fitted, 1) << "round " << round;
    EXPECT_EQ(inventory(spare).status, 1) << "round " << round;
    EXPECT_EQ(trov_test::rowCount(fmt::format("records WHERE serial='{}' AND operate='装配'", spare)), 1) << "round " << round;
  }
}

TEST_F(Repairs, AnEditedItemFileReplacesTheStoredOne) {
  write("photo.jpg", "old photo");
  Reply r = order(R"(client=B:1&items=[{"serial":"C-1-2381-1","file":"photo.jpg"}])");
  ASSERT_EQ(r.code(), 200) << r.body;
  const std::int64_t id = lastOrder();
  // The edit names the same file as the stored item. Whether that means a new file or the old one
  // depends on what lies in the upload store when it is sent.
  const std::string edit = fmt::format(R"(id={}&items=[{{"serial":"C-1-2381-1","file":"photo.jpg","memo":"m"}}])", id);
  // The object a view of the order stages into the upload store, the local copy removed first.
  auto shown = [&] {
    // Without this the read below could return an upload left by the test and not the object that
    // the view fetched.
    std::filesystem::remove(store_.path() / "photo.jpg");
    Reply view = call("GET", fmt::format("/api/repair/order?id={}&t={}", id, t_));
    EXPECT_EQ(view.code(), 200) << view.body;
    return read("photo.jpg");
  };

  // A new upload under the stored name is the item's new file.
  write("photo.jpg", "new photo");
  r = order(edit);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(shown(), "new photo");
  // The stored name without an upload in the store keeps the stored object.
  std::filesystem::remove(store_.path() / "photo.jpg");
  r = order(edit);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(shown(), "new photo");
  // An edit that names no items uploads nothing, whatever lies in the store under that name.
  write("photo.jpg", "someone else's photo");
  // The form leaves items out altogether, which differs from sending the stored name: here the
  // file in the store must be ignored.
  r = order(fmt::format("id={}&memo=n", id));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(shown(), "new photo");
}

// Sends empty lists and unusable file names to three routes and checks that rows, log and stored
// objects stay as they were.
TEST_F(Repairs, HostileListsAndFileNamesWriteNothing) {
  const std::int64_t id = receivedCamera();
  // A stored repair order with one item, for the case that edits an order with null items.
  const std::int64_t stored = rowkit::InsertRow(*db, "orders", {{"type", 1}, {"client", "B:1"}});
  db->Exec("INSERT INTO order_item (order_id,serial,seq) VALUES (?,'C-1-2381-1',1)", stored);
  device("C-1-2381-9", "camera", 2, "B:1", 1009);  // out at the network: a serial that passes
  // This upload, the file "a" and good.xlsx all exist under the shortened names. If a name were
  // cut at its NUL byte, the request would find a real file and go through, and the case would
  // fail.
  write("r.pdf", "report");
  write("a", "a file whose name is a hostile name's start");
  trov_test::bomWorkbook((store_.path() / "good.xlsx").string(), {{"设备", {{"sn"}, {"C-1-2381-2"}}}});
  // The length has to be given: built from the bare literal, the string would end at its first
  // byte and be empty.
  const std::string nul("\0", 1);
  // One byte more than the 255 that common file systems allow for a name.
  const std::string longName(256, 'a');
  const std::string close = fmt::format("id={}&status=1&", id);
  struct Case {
    const char* name;
    const char* route;
    std::string form;
    int code;
    std::string mesg;
  };
  // NUL arrives in two ways. In the JSON lists "%5C" is a backslash, so the form yields the JSON
  // escape and the byte appears when the list is parsed; for the workbook "%00" becomes the byte
  // as the form itself is decoded.
  const Case cases[] = {
      {"null items, new order", "/api/repair/order", "client=B:1&items=null", 400, "至少要选择一个产品"},
      {"null items, edit", "/api/repair/order", fmt::format("id={}&items=null", stored), 400, "至少要选择一个产品"},
      {"an item file of NUL", "/api/repair/order", R"(client=B:1&items=[{"serial":"C-1-2381-9","file":"%5Cu0000"}])", 400,
       "'" + nul + "'不是合法的文件名"},
      {"an item file cut at NUL", "/api/repair/order", R"(client=B:1&items=[{"serial":"C-1-2381-9","file":"a%5Cu0000"}])",
       400, "'a" + nul + "'不是合法的文件名"},
      {"an item file of 256 bytes", "/api/repair/order",
       fmt::format(R"(client=B:1&items=[{{"serial":"C-1-2381-9","file":"{}"}}])", longName), 400,
       "'" + longName + "'不是合法的文件名"},
      {"null repair items, parts", "/api/repair", close + "type=1&repair_items=null", 400, "维修内容内容不能为空"},
      {"null repair items, whole", "/api/repair", close + "type=0&repair_items=null", 400, "维修内容内容不能为空"},
      {"a report cut at NUL", "/api/repair", close + R"(type=0&repair_items=[{"serial":"x","report":"r.pdf%5Cu0000"}])",
       400, "'r.pdf" + nul + "'不是合法的文件名"},
      {"a report of 256 bytes", "/api/repair",
       close + fmt::format(R"(type=0&repair_items=[{{"serial":"x","report":"{}"}}])", longName), 400,
       "'" + longName + "'不是合法的文件名"},
      {"a workbook of NUL", "/api/ui/order", "client=B:1&file=%00", 404, "设备文件不存在（未上传？）"},
      {"a workbook cut at NUL", "/api/ui/order", "client=B:1&file=good.xlsx%00", 404, "设备文件不存在（未上传？）"},
      {"a workbook of 256 bytes", "/api/ui/order", "client=B:1&file=" + longName, 404, "设备文件不存在（未上传？）"},
  };
  // The baselines are taken after the whole setup, since the receipt, the stored order and the
  // fault file have already added rows and an object.
  const std::int64_t before = changes();
  const std::int64_t orders = trov_test::rowCount("orders"), items = trov_test::rowCount("order_item");
  const std::int64_t logged = trov_test::rowCount("oplog");
  const std::vector<std::string> objects = trov_test::objectKeys("");
  for (const Case& c : cases) {
    Reply r = post(c.route, c.form + "&t=" + t_);
    expectReply(r, c.code, c.mesg, c.name);
    // An error from the file system often quotes the full path, and the reply must not pass the
    // store's directory on to the caller.
    EXPECT_EQ(r.body.find(store_.path().string()), std::string::npos) << c.name << ": a local path in " << r.body;
    EXPECT_EQ(changes(), before) << c.name;
    EXPECT_EQ(trov_test::rowCount("orders"), orders) << c.name;
    EXPECT_EQ(trov_test::rowCount("order_item"), items) << c.name;
    EXPECT_EQ(trov_test::rowCount("oplog"), logged) << c.name;
    EXPECT_EQ(trov_test::objectKeys(""), objects) << c.name;
  }
}

// Closes the camera twice: first as repaired whole, then, on a second record, as not repairable
// with one part recovered.
TEST_F(Repairs, WholeDeviceAndNotRepairable) {
  const std::int64_t id = receivedCamera();
  // For a repair of the whole device the serials in the list do not count. Of the entries "x" and
  // "y" one line is kept, with the text of the first and the serial of the camera itself.
  Reply r = repair(fmt::format(R"(id={}&status=1&type=0&repair_items=[{{"serial":"x","describe":"重刷固件"}},{{"serial":"y"}}])",
                               id));
  ASSERT_EQ(r.code(), 200) << r.body;
  std::string serial, memo;
  rowkit::Scan(db->QueryRow("SELECT serial,memo FROM repair_item WHERE repair_id=?", id), serial, memo);
  EXPECT_EQ(serial, "C-1-2381-1");
  EXPECT_EQ(memo, "重刷固件");
  EXPECT_EQ(trov_test::rowCount("repair_item"), 1);
  // Nothing was replaced, so the board is still fitted, and the second close below finds both
  // parts in place.
  EXPECT_EQ(inventory("13-21-2381-1").status, 1);

  // Not repairable: the device scrapped, the recovered part back in stock with a follow-up,
  // the other part scrapped with a closed record of its own.
  const std::int64_t order = lastOrder();
  const std::int64_t again =
      rowkit::InsertRow(*db, "repair", {{"serial", "C-1-2381-1"}, {"order_id", order}, {"creator", ident(kStaff)}});
  db->Exec("DELETE FROM records");
  // Of the two fitted parts the form names 14-13-2381-1 for recovery; the main board, which it
  // leaves out, is scrapped with the camera.
  r = repair(fmt::format("id={}&status=2&recover=14-13-2381-1", again));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(inventory("C-1-2381-1").status, 3);
  EXPECT_EQ(inventory("C-1-2381-1").ref, "plovermast");
  EXPECT_EQ(inventory("14-13-2381-1").status, 0);
  EXPECT_EQ(inventory("13-21-2381-1").status, 3);
  EXPECT_EQ(inventory("13-21-2381-1").ref, "plovermast");
  std::int64_t scrapped = 0;
  // The id is needed for the tracking text of the scrapped board, which names the board's own
  // closed record and not the camera's.
  rowkit::Scan(db->QueryRow("SELECT id FROM repair WHERE serial='13-21-2381-1' AND status=2 AND order_id=?", order),
               scrapped);
  ASSERT_GT(scrapped, 0);
  EXPECT_EQ(trov_test::rowCount(fmt::format("repair WHERE serial='14-13-2381-1' AND status=0 AND order_id={}", order)),
            1);
  // The scrapped board gets two lines, taken out and then not repairable, while the recovered one
  // gets just the removal, as its follow-up record is still open.
  EXPECT_THAT(records(), ElementsAre(fmt::format("C-1-2381-1 无法维修 repair:{}", again),
                                     "13-21-2381-1 拆除 已从 红外相机 C-1-2381-1 拆除",
                                     fmt::format("13-21-2381-1 无法维修 repair:{}", scrapped),
                                     "14-13-2381-1 拆除 已从红外相机 C-1-2381-1 拆除"));
}

TEST_F(Repairs, RecordList) {
  receivedCamera();
  // The creator matches no account. The row still enters the total but not the list, which
  // explains the cases where the two numbers differ.
  rowkit::InsertRow(*db, "repair", {{"serial", "13-21-2381-2"}, {"order_id", 0}, {"creator", "gone"}, {"created", "2024-06-01"}});
  // A plan whose model is a prefix of another's.
  trov_test::prod(15, "MB-02", "vuod");
  // "13-2" begins "13-21" as well, so matching a serial by the bare model would mix the two plans;
  // the model has to be followed by the rest of the serial's pattern.
  plan(trov_test::sku("vuod", 15, "100000015", std::nullopt), "vuod", "13-2");
  device("13-2-2381-1", "vuod", 0, "plovermast");
  rowkit::InsertRow(*db, "repair", {{"serial", "13-2-2381-1"}, {"order_id", 0}, {"creator", ident(kStaff)}, {"status", 1},
                                    {"created", "2030-01-01"}});
  auto serials = [](const Reply& r) {
    std::vector<std::string> out;
    for (const auto& row : r.data().at("list").as_array()) out.emplace_back(row.at("serial").as_string());
    return out;
  };
  struct Case {
    const char* name;
    std::string query;
    std::int64_t total;
    std::vector<std::string> serials;
  };
  // Dates decide the order: 2030-01-01 comes first and 2024-01-01 last. For the material prefix,
  // 1000000 fits the materials ending in 13, 14 and 15, and the first plan gives the model 13-21.
  // Its repair rows are 13-21-2381-2 and 13-21-2381-5, so the total is 2, and one is listed
  // because the creator of the other has no account.
  const Case cases[] = {
      {"all; no account: counted, not listed", "", 4, {"13-2-2381-1", "C-1-2381-1", "13-21-2381-5"}},
      {"by type", "name=camera&", 1, {"C-1-2381-1"}},
      {"by status", "status=1&", 1, {"13-2-2381-1"}},
      {"by serial", "serial=13-21-2381-5&", 1, {"13-21-2381-5"}},
      {"by material: 13-2 is not 13-21", "material=100000015&", 1, {"13-2-2381-1"}},
      {"by material prefix: the first plan's model", "material=1000000&", 2, {"13-21-2381-5"}},
      {"no plan", "material=9&", 0, {}},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", "/api/repair?" + c.query + "t=" + t_);
    ASSERT_EQ(r.code(), 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.data().at("total"), c.total) << c.name;
    EXPECT_EQ(serials(r), c.serials) << c.name;
  }
  Reply r = call("GET", "/api/repair?serial=C-1-2381-1&t=" + t_);
  const auto& row = r.data().at("list").as_array()[0].as_object();
  EXPECT_EQ(row.at("material"), "200000001");
  EXPECT_EQ(row.at("creator"), "tester");
  // The list gives the status as text, whereas the detail of a record gives it as a number.
  EXPECT_EQ(row.at("status"), "0");
  EXPECT_EQ(row.at("status_cn"), "待维修");
  r = call("GET", "/api/repair?serial=13-21-2381-5&t=" + t_);
  // Two models begin this serial, 13-21 and 13-2. The material must come from the plan of 13-21,
  // not from 100000015.
  EXPECT_EQ(r.data().at("list").as_array()[0].at("material"), "100000013");
}

}  // namespace
}  // namespace trov
