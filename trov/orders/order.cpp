/*
 * Loads, checks, saves and serializes orders together with their items. A view goes through
 * `load`, the client scope test and then the staging of files; an edit first locks the row on its
 * transaction and stages nothing. `SetItem` replaces the items after checking their serials, and
 * `Save` writes the item rows, the inventory moves and the uploads from whatever items are then in
 * place. `load` notes the stored item file names in `StoredItemFiles`, which `Save` compares to
 * decide what is uploaded again.
 */
#include "trov/orders/order.h"

#include "trov/devices/cache.h"
#include "trov/manufacturing/documents.h"
#include "trov/manufacturing/objects.h"
#include "trov/manufacturing/records.h"
#include "trov/manufacturing/stock.h"

#include "trov/conf.h"
#include "trov/log.h"
#include "trov/store.h"
#include "trov/upload_store.h"

#include "logra/catch.h"
#include "platform/json/tree.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <ctime>
#include <set>
#include <stdexcept>

namespace trov {
namespace {

// The id is part of the key, so orders may carry files of the same name without meeting in the
// object store. Order 12 with list.xlsx gives "order/12/list.xlsx", while the upload store is
// addressed by the name alone.
std::string objectKey(std::int64_t id, const std::string& name) { return fmt::format("order/{}/{}", id, name); }

// Fetches the order's object `name` into the upload store; a failure is logged only.
void stage(std::int64_t id, const std::string& name) {
  // The catch keeps a view usable when the object is gone: `GetOrder` has set the link before it
  // calls here and goes on with the next file.
  try {
    getObject(objectKey(id, name), uploadStorePath(name));
  } catch (const std::exception& e) {
    logger("S3 downloa error", "order-id", id, "filename", name, "error", std::string(e.what()));
  }
}

// Unlike `stage`, this reports a failure to its caller, so that `Save` stops and the surrounding
// transaction can still be given up. `note` is the log text of the attempt, as order files and
// item files announce themselves differently.
void upload(std::int64_t id, const std::string& name, const char* note) {
  debugger(note, "order-id", id, "filename", name);
  try {
    putObject(uploadStorePath(name), objectKey(id, name));
  } catch (const std::exception& e) {
    logger("上传订单文件到S3失败", "order-id", id, "filename", name, "error", std::string(e.what()));
    // The bare throw passes on the caught exception itself, with its own type and text.
    throw;
  }
  debugger("成功上传订单[{{order-id}}]文件[{{filename}}]到S3", "order-id", id, "filename", name);
}

// Needs the joined columns "title" and "courier_cn" beside those of the orders row, as the query
// in `load` selects them.
Order record2Order(const rowkit::Record& row) {
  Order o;
  o.ID = row.Int("id");
  o.Type = static_cast<int>(row.Int("type"));
  o.Client = row.Str("client");
  // The warehouse takes its fixed caption; any other client is named by the title that the query
  // found.
  o.ClientName = o.Client == kWarehouse ? kWarehouseName : row.Str("title");
  o.Courier = row.Str("courier");
  o.CourierName = row.Str("courier_cn");
  o.Waybill = row.Str("waybill");
  o.Memo = row.Str("memo");
  o.Status = row.Int("status");
  o.Resources = row.Str("resources");
  // A NULL column leaves `DeliveryTime` unset, which shows as "-" in the JSON and lets `Save`
  // stamp it at status 1.
  if (auto [t, ok] = row.NTime("delivered"); ok) o.DeliveryTime = t;
  return o;
}

// Runs on the operator it is given: the pool for a view, the locking transaction for an edit. The
// type is part of the condition, so a repair order asked for as a shipping order is not found. The
// courier is joined from the left, so an order with an unknown courier still loads.
std::optional<Order> load(std::int64_t id, int type, rowkit::Operator& op) {
  // One title per name, a valid row's first (a network listed under two schedulers).
  rowkit::Records rows = rowkit::FetchRows(op.Query(
      "SELECT o.*,c.name AS courier_cn,(SELECT n.title FROM net_assign n WHERE n.name=o.client "
      "ORDER BY n.valid DESC LIMIT 1) AS title FROM orders o LEFT JOIN courier c ON c.id=o.courier "
      "WHERE o.id=? AND o.type=? LIMIT 1",
      id, type));
  if (rows.empty()) return std::nullopt;
  Order o = record2Order(rows.front());
  // The inner joins drop an item whose serial has no inventory row or whose class has no hardware
  // name. Sorting by seq brings back the sequence that `SetItem` numbered.
  for (const auto& row : rowkit::FetchRows(op.Query(
           "SELECT oi.serial,oi.resources,oi.memo,oi.seq,i.class,h.name FROM order_item oi "
           "JOIN inventory i ON i.serial=oi.serial JOIN def_hw h ON h.prod=i.class WHERE oi.order_id=? "
           "ORDER BY oi.seq",
           id))) {
    OrderItem item{.OrderID = id,
                   .Serial = row.Str("serial"),
                   .Resources = row.Str("resources"),
                   .Memo = row.Str("memo"),
                   .Type = row.Str("class"),
                   .TLabel = row.Str("name"),
                   .Seq = row.Int("seq")};
    // Noted before the item is moved into the list on the next line. Items without a file are left
    // out, so a serial that is not in the map had no stored file.
    if (!item.Resources.empty()) o.StoredItemFiles[item.Serial] = item.Resources;
    o.Items.push_back(std::move(item));
  }
  return o;
}

// Builds the row for both the insert and the update. An unset delivery time leaves its column out,
// and the id is added just for a stored order, where the update in `Save` matches by it.
rowkit::Record order2Record(const Order& o) {
  rowkit::Record r{{"type", o.Type},       {"client", o.Client}, {"courier", o.Courier}, {"waybill", o.Waybill},
                   {"memo", o.Memo},       {"status", o.Status}, {"resources", o.Resources}};
  // Whole seconds are written, so a time stamped in microseconds is rounded down: 10:00:00.75 goes
  // out as 10:00:00.
  if (o.DeliveryTime) r["delivered"] = std::chrono::floor<std::chrono::seconds>(*o.DeliveryTime);
  if (o.ID > 0) r["id"] = o.ID;
  return r;
}

// Needs `o.ID` to be set: for a new order `Save` takes it from the insert of the order row before
// it calls here.
void insertItems(const Order& o, rowkit::Operator& op) {
  std::vector<rowkit::Record> rows;
  for (const auto& item : o.Items) {
    rows.push_back({{"order_id", o.ID}, {"serial", item.Serial}, {"resources", item.Resources}, {"memo", item.Memo},
                    {"seq", item.Seq}});
  }
  rowkit::InsertRows(op, "order_item", rows);
}

// Repairs and shipping orders to the warehouse put their devices in stock there; a shipping order
// to a network marks them shipped with that network as holder; other types leave the inventory
// alone. Type 0 with client "B:1" gives `kShipped` and ref "B:1".
void updateInventory(const Order& o, rowkit::Operator& op) {
  std::int64_t status = 0;
  std::string ref;
  if (o.Type == kRepairOrder || (o.Type == kShippingOrder && o.Client == kWarehouse)) {
    status = kInStock;
    ref = kWarehouse;
  } else if (o.Type == kShippingOrder) {
    status = kShipped;
    ref = o.Client;
  } else {
    return;
  }
  std::vector<rowkit::Record> changes;
  for (const auto& item : o.Items) changes.push_back({{"serial", item.Serial}, {"status", status}, {"ref", ref}});
  // The last argument names the key column: the serial selects the row, and status and ref are
  // what gets changed.
  rowkit::UpdateRows(op, "inventory", changes, {"serial"});
}

// Parts are fitted into devices a few levels deep at most; a longer chain is no holder's.
constexpr int kFittedDepth = 8;

// The mode follows the way the goods travel: out to a network is "sent", back to the warehouse or
// in for repair is "receive". Another type gives "", for which `checkOrderSerial` skips the
// warehouse and holder tests.
std::string modeOf(const Order& o) {
  if (o.Type == kShippingOrder) return o.Client == kWarehouse ? "receive" : "sent";
  if (o.Type == kRepairOrder) return "receive";
  return "";
}

}  // namespace

std::string orderStatusName(std::int64_t status) {
  static const char* names[] = {"待发货", "发货中", "已收货", "已取消"};
  // The bound 4 is the length of `names`; a caption added to the array shows up only when the
  // bound is raised with it.
  return status >= 0 && status < 4 ? names[status] : "";
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const OrderItem& item) {
  boost::json::object o;
  o["serial"] = item.Serial;
  o["file"] = item.Resources;
  o["memo"] = item.Memo;
  if (!item.Download.empty()) o["download"] = item.Download;
  o["type"] = item.Type;
  o["tlabel"] = item.TLabel;
  out = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Order& order) {
  boost::json::object o;
  o["id"] = order.ID;
  o["client"] = order.Client;
  o["client_cn"] = order.ClientName;
  o["courier"] = order.Courier;
  o["courier_cn"] = order.CourierName;
  o["waybill"] = order.Waybill;
  o["memo"] = order.Memo;
  o["status"] = order.Status;
  o["status_cn"] = orderStatusName(order.Status);
  // The elements are converted by the `OrderItem` overload above, and an empty vector becomes [].
  o["items"] = boost::json::value_from(order.Items);
  if (!order.Resources.empty()) o["resources"] = order.Resources;
  if (!order.Download.empty()) o["download"] = order.Download;
  o["delivery_time"] = order.DeliveryTime ? minuteText(*order.DeliveryTime) : "-";
  // Sorting makes the order's keys independent of the sequence of the assignments above.
  out = platform::json::sortedObject(std::move(o));
}

std::optional<Order> GetOrder(std::int64_t id, int type, std::uint64_t login) {
  std::optional<Order> o = load(id, type, *db);
  // A missing order and one out of reach give the same empty answer, so the caller cannot tell
  // them apart.
  if (!o || !withinClients(o->Client, login, *db)) return std::nullopt;
  if (!o->Resources.empty()) {
    o->Download = downloadLink(o->Resources);
    stage(o->ID, o->Resources);
  }
  for (auto& item : o->Items) {
    // An item without a file gets neither link nor fetch, and its empty `Download` is then left
    // out of the JSON.
    if (item.Resources.empty()) continue;
    item.Download = downloadLink(item.Resources);
    stage(o->ID, item.Resources);
  }
  return o;
}

std::optional<Order> GetOrderForEdit(std::int64_t id, int type, std::uint64_t login, rowkit::Tx& tx) {
  std::int64_t locked = 0;
  // The lock is taken before the load, so another edit of this order waits here until the first
  // transaction ends and then loads what that one saved. Loading first would let the second edit
  // write back values that had been replaced meanwhile.
  if (!rowkit::Scan(tx.QueryRow("SELECT id FROM orders WHERE id=? AND type=? FOR UPDATE", id, type), locked)) {
    return std::nullopt;
  }
  std::optional<Order> o = load(id, type, tx);
  if (!o || !withinClients(o->Client, login, tx)) return std::nullopt;
  return o;
}

// Climbs from a fitted part to the device that carries it until a row is reached that is not
// fitted, then asks `reach` about that row's ref. A part in a device that stands at "B:1" takes
// one step and tests "B:1"; an unfitted row takes none.
bool heldWithin(const std::string& ref, std::int64_t status, ClientReach& reach, rowkit::Operator& op) {
  std::string holder = ref;
  // The condition reads `status`, which the query in the body overwrites together with `holder`,
  // so each turn judges the row read last.
  for (int depth = 0; status == kFitted; ++depth) {
    const std::optional<std::int64_t> device = refInventoryID(holder);
    // Gives up when the ref names no inventory id, when that row is missing, or when eight rows
    // have been read and the last is still fitted. The limit also ends a chain that leads back to
    // itself.
    if (depth == kFittedDepth || !device ||
        !rowkit::Scan(op.QueryRow("SELECT ref,status FROM inventory WHERE id=?", *device), holder, status)) {
      return false;
    }
  }
  return reach.contains(holder);
}

std::optional<std::string> checkOrderSerial(const std::string& serial, const std::string& mode, ClientReach& reach,
                                            rowkit::Operator& op) {
  try {
    std::string ref;
    std::int64_t status = 0;
    // The tests depend on running left to right: the query fills `ref` and `status` before they
    // are compared, and the KestID is looked up after the others have passed. A fitted part has
    // its device as ref and not the warehouse, so "sent" refuses it.
    bool refused = !rowkit::Scan(op.QueryRow("SELECT ref,status FROM inventory WHERE serial=?", serial), ref, status) ||
                   status == kScrapped || (mode == "sent" && ref != kWarehouse) ||
                   (mode == "receive" && (ref == kWarehouse || !heldWithin(ref, status, reach, op))) ||
                   !lookupKestID(serial, op);
    if (refused) return fmt::format("{}错误，请核对", serial);
    return std::nullopt;
  } catch (...) {
    // The exception that `Catch` leaves in `error` is raised again just to reach its text. A
    // failed check thus refuses the serial with that text, where an error of another kind than
    // `std::exception` still leaves the function.
    std::exception_ptr error;
    logra::Catch(std::current_exception(), error, "serial", serial);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
}

std::optional<std::string> Order::SetItem(const std::vector<OrderItem>& items, std::uint64_t login,
                                          rowkit::Operator& op) {
  // Mode and reach are settled once and serve the whole list, so the order's type and client must
  // be set before this call.
  const std::string mode = modeOf(*this);
  ClientReach reach(login, op);
  // A device named twice, in any letter case, is one item, as the database compares serials.
  std::set<std::string> seen;
  std::vector<OrderItem> kept;
  for (const auto& item : items) {
    // `insert` reports false for a serial seen before, so a duplicate is dropped before it is
    // checked: of "IN-1" and "in-1" the first stays.
    if (!seen.insert(boost::algorithm::to_lower_copy(item.Serial)).second) continue;
    if (auto refusal = checkOrderSerial(item.Serial, mode, reach, op)) return refusal;
    kept.push_back(item);
    // The number is taken after the push, so dropped duplicates leave no gap: A, a, B gives A
    // number 1 and B number 2.
    kept.back().Seq = static_cast<std::int64_t>(kept.size());
  }
  // The checked items were gathered in `kept`, so the early return above has nothing to undo. An
  // empty list also gets here and clears the items.
  Items = std::move(kept);
  return std::nullopt;
}

// Goes over the items in place, so it also covers those that an edit loaded and did not pass
// through `SetItem`. It makes the holder test alone, without mode, scrapping or KestID.
std::optional<std::string> Order::checkHolders(std::uint64_t login, rowkit::Operator& op) const {
  ClientReach reach(login, op);
  for (const auto& item : Items) {
    std::string ref;
    std::int64_t status = 0;
    // A serial without an inventory row is passed over here, as there is no holder to judge;
    // `checkOrderSerial` is what refuses it.
    if (rowkit::Scan(op.QueryRow("SELECT ref,status FROM inventory WHERE serial=?", item.Serial), ref, status) &&
        !heldWithin(ref, status, reach, op)) {
      return fmt::format("{}错误，请核对", item.Serial);
    }
  }
  return std::nullopt;
}

void Order::Save(rowkit::Operator& op) {
  // A time already set is kept, so saving again at status 1 does not shift the delivery date.
  if (Status == 1 && !DeliveryTime) DeliveryTime = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  if (ID <= 0) {
    // The new id is taken over at once, because the item rows and the object keys below are built
    // from it.
    ID = rowkit::InsertRow(op, "orders", order2Record(*this));
    insertItems(*this, op);
  } else {
    std::vector<rowkit::Record> row{order2Record(*this)};
    rowkit::UpdateRows(op, "orders", row, {"id"});
    // An empty list means that the items are left as stored; without this test the delete would
    // wipe them.
    if (!Items.empty()) {
      // The old rows go first, so that a serial staying on the order can be inserted again.
      op.Exec("DELETE FROM order_item WHERE order_id=?", ID);
      insertItems(*this, op);
      if (Status == 2) updateInventory(*this, op);
    }
  }
  // Uploads follow the database statements: the key needs the id, and a failed statement then
  // leaves no new object behind. A failed upload raises before the caller can commit.
  if (FileGiven && !Resources.empty()) upload(ID, Resources, "准备上传订单[{{order-id}}]文件[{{filename}}]到S3");
  for (const auto& item : Items) {
    if (!item.FileGiven || item.Resources.empty()) continue;
    auto stored = StoredItemFiles.find(item.Serial);
    // With f.pdf stored for C-1, a request naming f.pdf uploads it just when a new f.pdf lies in
    // the upload store; a request naming g.pdf uploads in either case.
    if (stored != StoredItemFiles.end() && stored->second == item.Resources && !inUploadStore(item.Resources)) continue;
    upload(ID, item.Resources, "准备上传[{{order-id}}]文件[{{filename}}]到S3");
  }
}

std::string jsonText(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  // Missing and null count as empty, while a value of another kind is refused and not converted:
  // the number 12 as "serial" raises.
  if (it == o.end() || it->value().is_null()) return "";
  if (!it->value().is_string()) throw std::runtime_error(fmt::format("json: '{}' must be a string", key));
  return std::string(it->value().get_string());
}

std::vector<OrderItem> decodeOrderItems(const std::string& text) {
  std::vector<OrderItem> out;
  // Text that is no JSON raises here; JSON of another shape raises further down, {} at `as_array`
  // and [1] at `as_object`.
  const boost::json::value parsed = boost::json::parse(text);
  if (parsed.is_null()) return out;  // no list: none
  for (const auto& element : parsed.as_array()) {
    const auto& o = element.as_object();
    OrderItem item{.Serial = jsonText(o, "serial"), .Resources = jsonText(o, "file"), .Memo = jsonText(o, "memo")};
    // A missing, null or empty "file" leaves the flag false, and `Save` then skips the upload for
    // this item.
    item.FileGiven = !item.Resources.empty();
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<std::string> Order::ItemSerials() const {
  std::vector<std::string> serials;
  for (const auto& item : Items) serials.push_back(item.Serial);
  return serials;
}

boost::json::value Order::Summary() const {
  // The map both groups and sorts: a new label starts at 0, and the walk below yields the labels
  // in order. Labels b, a, b give a with "1" and then b with "2".
  std::map<std::string, std::int64_t> counts;
  for (const auto& item : Items) ++counts[item.TLabel];
  boost::json::array out;
  for (const auto& [name, count] : counts) out.push_back(boost::json::object{{"count", std::to_string(count)}, {"name", name}});
  return out;
}

}  // namespace trov
