// The production data of a serial number: the manufacturing plan that its model and batch name
// (the serial-text rule of serial.h), with that plan's SKU material, model and class name. The
// product query, the orders and the repairs read it from committed rows of the pool, also while
// they work inside a transaction of their own.
//
//   trov::PlanInfo info = trov::getDevicePlanInfo("3-112513-5-2381-7");
//   if (info.ID > 0) show(info.Material, info.Model, info.Class);
#pragma once

#include <cstdint>
#include <string>

namespace trov {

struct PlanInfo {
  std::string Material;  // material number of the plan's SKU
  std::string Model;     // the model (`bom_class`) of that SKU's product code
  std::int64_t ID = 0;   // the plan's id; 0 when the serial names no plan
  std::string Class;     // display name of the plan's hardware type
};

// The plan of `serial` (the first row the database gives), read on the pool. A serial that
// names no plan logs "'<sn>'SN格式错", one whose plan (or its SKU, product code or hardware
// type) is missing logs "'<sn>'设备数据错误，找不到SKU信息"; both give an empty PlanInfo.
// Raises on database errors.
PlanInfo getDevicePlanInfo(const std::string& serial);

// Only the material number of that plan's SKU, empty (and logged the same way) when none.
std::string findMaterialBySn(const std::string& serial);

}  // namespace trov
