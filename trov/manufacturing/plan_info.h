// The production data of a serial number: the manufacturing plan that its model and batch name
// (the serial-text rule of serial.h), with that plan's SKU material, model and class name. The
// product query, the orders and the repairs read it on the transaction they work in, or on the
// pool when they hold none: a thread that holds a transaction never waits for a second
// connection of the pool.
//
//   trov::PlanInfo info = trov::getDevicePlanInfo("3-112513-5-2381-7", tx);
//   if (info.ID > 0) show(info.Material, info.Model, info.Class);
#pragma once

#include "rowkit/operator.h"

#include <cstdint>
#include <string>

namespace trov {

struct PlanInfo {
  std::string Material;  // material number of the plan's SKU
  std::string Model;     // the model (`bom_class`) of that SKU's product code
  std::int64_t ID = 0;   // the plan's id; 0 when the serial names no plan
  std::string Class;     // display name of the plan's hardware type
};

// The plan of `serial` (the first row the database gives), read on `op`. A serial that names
// no plan logs "'<sn>'SN格式错", one whose plan (or its SKU, product code or hardware type) is
// missing logs "'<sn>'设备数据错误，找不到SKU信息"; both give an empty PlanInfo. Raises on
// database errors.
PlanInfo getDevicePlanInfo(const std::string& serial, rowkit::Operator& op);

// Only the material number of that plan's SKU, read on `op`; empty (and logged the same way)
// when none.
std::string findMaterialBySn(const std::string& serial, rowkit::Operator& op);

}  // namespace trov
