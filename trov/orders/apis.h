// The APIs of orders and repairs, each registered at program start by its start-up function
// (trov/apis.cpp calls them in order).
//
//   trov::initApiOrders();                   // "/api/ui/orders" on the process-wide table
//   trov::initApiRepair({&testRouter});
#pragma once

#include "restle/register.h"

namespace trov {

// "/api/ui/order": the shipping-order form, creation and edits (api_ui_order.cpp).
void initApiPlaceOrder(const restle::RouteTables& tables = {});
// "/api/ui/orders": pages of shipping orders (api_ui_orders.cpp).
void initApiOrders(const restle::RouteTables& tables = {});
// "/api/ui/order/status": the order status names (api_ui_order_status.cpp).
void initApiOrderStatus(const restle::RouteTables& tables = {});
// "/api/ui/status": the status names of orders or repairs (api_ui_status.cpp).
void initApiUIStatus(const restle::RouteTables& tables = {});
// "/api/repair/order": the repair-order form, creation and edits (api_repair_order.cpp).
void initApiRepairOrder(const restle::RouteTables& tables = {});
// "/api/repair/orders": pages of repair orders (api_repair_orders.cpp).
void initApiRepairOrders(const restle::RouteTables& tables = {});
// "/api/repair/findsn": serials that can go on a repair order (api_repair_findsn.cpp).
void initApiFindSn(const restle::RouteTables& tables = {});
// "/api/repair": repair records, listed, shown and closed (api_repair.cpp).
void initApiRepair(const restle::RouteTables& tables = {});

}  // namespace trov
