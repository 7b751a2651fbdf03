/*
 * Builds one page of an order list and the conditions that narrow it to a caller's clients.
 * `listScope` appends condition texts and their values in step; `GetOrderList` adds the type,
 * joins the conditions with AND and runs a count, the page query and a device count for the orders
 * on the page. Texts and values travel in two parallel lists, so their sequence has to agree from
 * the first "?" to the last.
 */
#include "trov/orders/order_list.h"

#include "trov/manufacturing/records.h"
#include "trov/orders/clients.h"
#include "trov/orders/order.h"

#include "trov/store.h"

#include "kestlib/checks.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <chrono>
#include <map>

namespace trov {

ListPage GetOrderList(int type, std::vector<std::string> conditions, std::vector<rowkit::Value> args,
                      std::int64_t page, std::int64_t limit) {
  // Both lists were taken by value, so they can grow here. The type also ensures that there is at
  // least one condition.
  conditions.push_back("o.type=?");
  args.emplace_back(type);
  std::string where;
  // The first condition opens with WHERE, later ones with AND: "o.waybill LIKE ?" and "o.type=?"
  // become " WHERE o.waybill LIKE ? AND o.type=?".
  for (const auto& c : conditions) where += (where.empty() ? " WHERE " : " AND ") + c;
  ListPage out;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM orders o" + where, args), out.total);
  if (out.total == 0) return out;
  // Limit and offset are added after the count has run, as that statement has no placeholders for
  // them. They come last because LIMIT and OFFSET close the page query.
  args.emplace_back(limit);
  args.emplace_back(kestlib::pageOffset(limit, page));
  // One title per network name, a valid row's first.
  rowkit::Records rows = rowkit::FetchRows(db->Query(
      "SELECT o.id,o.client,o.courier,o.waybill,o.memo,o.status,o.delivered,o.updated,c.name AS courier_cn,"
      "(SELECT n.title FROM net_assign n WHERE n.name=o.client ORDER BY n.valid DESC LIMIT 1) AS title "
      "FROM orders o LEFT JOIN courier c ON c.id=o.courier" +
          where + (type == kShippingOrder ? " ORDER BY o.delivered DESC" : " ORDER BY o.created DESC") +
          " LIMIT ? OFFSET ?",
      args));
  // A page past the end has no rows although the count was positive; resetting the total makes
  // both empty cases answer alike. Returning here also keeps an empty IN list out of the next
  // query.
  if (rows.empty()) {
    out.total = 0;
    return out;
  }
  std::vector<rowkit::Value> ids;
  for (const auto& row : rows) ids.emplace_back(row.Int("id"));
  // Per order, the counts per hardware name, sorted by name.
  std::map<std::int64_t, std::map<std::string, std::int64_t>> counts;
  // One grouped query serves the whole page. Its inner joins leave out items whose serial has no
  // inventory row or hardware name, so those are not counted.
  for (const auto& row : rowkit::FetchRows(db->Query(
           "SELECT oi.order_id,h.name,COUNT(*) AS n FROM order_item oi JOIN inventory i ON i.serial=oi.serial "
           "JOIN def_hw h ON h.prod=i.class WHERE oi.order_id IN (" +
               rowkit::placeholderList(ids.size()) + ") GROUP BY oi.order_id,h.name",
           ids))) {
    counts[row.Int("order_id")][row.Str("name")] = row.Int("n");
  }
  boost::json::array list;
  for (const auto& row : rows) {
    boost::json::object o;
    const std::string client = row.Str("client");
    auto [delivered, hasDelivered] = row.NTime("delivered");
    std::string deviceCnt;
    // An order without counted items gets an empty map here, and so an empty text. Two names give,
    // for example, "基站(1),红外相机(2)".
    for (const auto& [name, n] : counts[row.Int("id")]) {
      deviceCnt += (deviceCnt.empty() ? "" : ",") + fmt::format("{}({})", name, n);
    }
    o["client_cn"] = client == kWarehouse ? kWarehouseName : row.Str("title");
    o["client_id"] = client;
    o["courier_cn"] = row.Str("courier_cn");
    o["courier_id"] = row.Str("courier");
    o["delivered"] = hasDelivered ? minuteText(delivered) : "-";
    o["device_cnt"] = deviceCnt;
    o["id"] = row.Int("id");
    o["memo"] = row.Str("memo");
    o["status"] = row.Int("status");
    o["status_cn"] = orderStatusName(row.Int("status"));
    o["updated"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(row.Time("updated").time_since_epoch()).count();
    o["waybill"] = row.Str("waybill");
    list.push_back(std::move(o));
  }
  out.list = std::move(list);
  return out;
}

void listScope(const NetAuth& grants, const std::string* client, const std::string* waybill,
               std::vector<std::string>& conditions, std::vector<rowkit::Value>& args) {
  // Without a list from `listedClients` no client condition is added, and the page is not narrowed
  // by client.
  if (const auto listed = listedClients(grants)) {
    // One placeholder and one argument per name keep the two lists in step.
    conditions.push_back("o.client IN (" + rowkit::placeholderList(listed->size()) + ")");
    for (const auto& name : *listed) args.emplace_back(name);
  }
  // The filters are joined to the scope with AND, so naming a network outside it gives an empty
  // page and does not widen the view.
  if (client) {
    if (*client == kWarehouse) {
      conditions.push_back("o.client=?");
      args.emplace_back(kWarehouse);
    } else {
      // The title filter is a pattern of the user's own: "%" and "_" in it stay wildcards.
      conditions.push_back("o.client IN (SELECT name FROM net_assign WHERE title LIKE ? AND valid=1)");
      args.emplace_back("%" + *client + "%");
    }
  }
  // A null pointer means that the filter was not given. A given empty text makes the pattern "%%",
  // which matches any waybill that is not NULL.
  if (waybill) {
    conditions.push_back("o.waybill LIKE ?");
    args.emplace_back("%" + *waybill + "%");
  }
}

}  // namespace trov
