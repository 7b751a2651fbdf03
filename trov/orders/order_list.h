// Pages of orders of one type under conditions the caller composes from fixed texts; request
// values travel only as bound arguments.
//
//   std::vector<std::string> where{"o.waybill LIKE ?"};
//   std::vector<rowkit::Value> args{"%" + waybill + "%"};
//   trov::ListPage page = trov::GetOrderList(trov::kShippingOrder, where, args, 1, 10);
#pragma once

#include "trov/manufacturing/listing.h"

#include "rowkit/value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trov {

// The orders of `type` meeting every condition (SQL over the alias `o`, "?" per argument), page
// `page` of `limit`: shipping orders by delivery time, newest first (none last), others by
// creation, newest first. Rows are maps {"client_cn", "client_id", "courier_cn", "courier_id",
// "delivered", "device_cnt", "id", "memo", "status", "status_cn", "updated" (ms), "waybill"}; an
// empty page answers total 0 and []. Three statements at most.
ListPage GetOrderList(int type, std::vector<std::string> conditions, std::vector<rowkit::Value> args,
                      std::int64_t page, std::int64_t limit);

}  // namespace trov

namespace trov {

struct NetAuth;

// The conditions of the order lists: the caller sees the orders of its `listedClients`;
// `client` (when given) is the warehouse or the networks whose title contains it; `waybill`
// (when given) is contained in the waybill.
void listScope(const NetAuth& grants, const std::string* client, const std::string* waybill,
               std::vector<std::string>& conditions, std::vector<rowkit::Value>& args);

}  // namespace trov
