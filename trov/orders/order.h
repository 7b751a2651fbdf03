// The order store: shipping orders (type 0) and repair orders (type 1) with their items, one
// per device serial. Orders are written inside the caller's transaction; their files (the
// order's and its items') lie in the object store under "order/<id>/<name>".
//
//   std::optional<trov::Order> o = trov::GetOrder(id, trov::kShippingOrder, login);   // a view: files staged
//   auto o = trov::GetOrderForEdit(id, trov::kShippingOrder, login, tx);              // locked, nothing staged
//   if (auto refusal = o->SetItem(items, login, tx)) kestlib::Emit(400, nullptr, *refusal);
//   if (auto refusal = o->checkHolders(login, tx)) kestlib::Emit(400, nullptr, *refusal);  // at a receipt
//   o->Save(tx);
#pragma once

#include "trov/manufacturing/listing.h"
#include "trov/orders/clients.h"

#include "rowkit/operator.h"
#include "rowkit/trans.h"
#include "rowkit/value.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trov {

inline constexpr int kShippingOrder = 0;
inline constexpr int kRepairOrder = 1;

// The caption of an order status: 0 "待发货", 1 "发货中", 2 "已收货", 3 "已取消"; "" for others.
std::string orderStatusName(std::int64_t status);

// One item; its JSON form is a record {"serial", "file", "memo", "download" (left out when
// empty), "type", "tlabel"}.
struct OrderItem {
  std::int64_t OrderID = 0;
  std::string Serial;
  std::string Resources;  // the item's file name
  // Whether the request named `Resources`, so that Save may upload it; an item loaded for an
  // edit keeps its stored object otherwise.
  bool FileGiven = false;
  std::string Memo;
  std::string Download;   // the file's download link
  std::string Type;       // the serial's inventory class
  std::string TLabel;     // that class's hardware name
  std::int64_t Seq = 0;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const OrderItem& item);

struct Order {
  std::int64_t ID = 0;  // 0 or less: not stored yet
  int Type = kShippingOrder;
  std::string Client;
  std::string ClientName;
  std::string Courier;
  std::string CourierName;
  std::string Waybill;
  std::string Memo;
  std::int64_t Status = 0;
  std::vector<OrderItem> Items;
  std::string Resources;  // the attached file's name
  std::string Download;   // its download link
  std::optional<rowkit::TimePoint> DeliveryTime;
  // Whether `Resources` was named by the request, so that Save uploads it; an order loaded for
  // an edit keeps its stored object otherwise.
  bool FileGiven = false;
  // The item files as stored (serial -> name). Save uploads an item file that the request
  // named (`FileGiven`) unless it is the stored one and no new upload of it lies in the
  // upload store.
  std::map<std::string, std::string> StoredItemFiles;

  // Checks each serial of `items` once (the first occurrence stays) in the mode of the order's
  // type and client for the caller `login` (`checkOrderSerial`) and makes them the items, in
  // their given order, numbered 1 to n. Gives the first refusal's text ("<serial>错误，请核对",
  // or the text of a failure of the check) and changes nothing then.
  std::optional<std::string> SetItem(const std::vector<OrderItem>& items, std::uint64_t login, rowkit::Operator& op);

  // Gives "<serial>错误，请核对" for the first item held by a client outside the reach of `login`
  // (`heldWithin`), or none: a received order moves, records and repairs only devices that the
  // caller may reach, whoever named them and whatever became of them since. Read on `op`.
  std::optional<std::string> checkHolders(std::uint64_t login, rowkit::Operator& op) const;

  // Stamps the delivery time at status 1, inserts the order or updates it (its items replaced
  // when it has any, their inventory moved at status 2), then uploads the files named new:
  // the order's file when `FileGiven`, the item files as `StoredItemFiles` says.
  // Raises on database and upload failures; objects uploaded before a failure stay.
  void Save(rowkit::Operator& op);

  // Item counts per hardware name, maps {"count" (decimal text), "name"}, sorted by name.
  boost::json::value Summary() const;

  // The items' serials, in their order.
  std::vector<std::string> ItemSerials() const;
};

// The items of a request: a JSON list of {"serial", "file", "memo"} (other keys ignored, a
// missing one empty), or JSON null for none; raises on text that is neither. A "file" given
// marks its item's `FileGiven`.
std::vector<OrderItem> decodeOrderItems(const std::string& text);

// The text of member `key` of `o`; "" when missing or null; raises when it is no string.
std::string jsonText(const boost::json::object& o, const char* key);

// The JSON form, a map: "id", "client", "client_cn", "courier", "courier_cn", "waybill", "memo",
// "status", "status_cn", "items" ([] when none), "resources" and "download" only when not
// empty, "delivery_time" ("2024/01/05 09:30", "-" when unset).
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Order& order);

// The order `id` of `type` with names and items, read on the pool, its files fetched into the
// upload store (a failed fetch is logged, its link given all the same); none when there is no
// such order or when its client lies outside the clients of `login` (`withinClients`), which
// is tested before anything is fetched.
std::optional<Order> GetOrder(std::int64_t id, int type, std::uint64_t login);

// The same order for an edit: its row read FOR UPDATE on `tx` first, nothing fetched, no links;
// none as for `GetOrder`.
std::optional<Order> GetOrderForEdit(std::int64_t id, int type, std::uint64_t login, rowkit::Tx& tx);

// Whether the inventory row of `ref` and `status` is held within `reach`: a part fitted into a
// device is held by whoever holds that device (through parts fitted into parts), any other row
// by the client its `ref` names, the warehouse included. Read on `op`.
bool heldWithin(const std::string& ref, std::int64_t status, ClientReach& reach, rowkit::Operator& op);

// The check of one serial in `mode` ("sent", "receive" or "") for the caller of `reach`: no
// inventory row or scrapped, refused; "sent" needs the device in the warehouse, "receive" out
// of it and held within `reach` (`heldWithin`); and it must resolve to a KestID. Gives the
// refusal text, or none.
std::optional<std::string> checkOrderSerial(const std::string& serial, const std::string& mode, ClientReach& reach,
                                            rowkit::Operator& op);

}  // namespace trov
