/*
 * Resolves a serial number to its manufacturing plan in two steps: the text is split into model
 * and batch, then one joined query on the caller's operator looks that pair up. Both lookups split
 * through planOf, so a malformed serial is logged there and never reaches the database.
 */
#include "trov/manufacturing/plan_info.h"

#include "trov/manufacturing/serial.h"

#include "trov/log.h"

#include "rowkit/rows.h"

#include <optional>

namespace trov {
namespace {

std::optional<SerialText> planOf(const std::string& serial) {
  std::optional<SerialText> split = splitSerial(serial);
  if (!split) logger("'{{sn}}'SN格式错", "sn", serial);
  return split;
}

}  // namespace

PlanInfo getDevicePlanInfo(const std::string& serial, rowkit::Operator& op) {
  PlanInfo info;
  std::optional<SerialText> split = planOf(serial);
  if (!split) return info;
  // The joins are inner: one missing row in the chain drops the whole result, so `found` is false
  // even though the plan itself exists.
  bool found = rowkit::Scan(
      op.QueryRow("SELECT t2.material_id,t3.bom_class,t1.id,t4.name FROM mfg_plan t1 JOIN sku t2 ON t1.sku=t2.id "
                  "JOIN def_prod t3 ON t2.prod_code=t3.code JOIN def_hw t4 ON t1.class=t4.prod "
                  "WHERE t1.model=? AND t1.batch=? LIMIT 1",
                  split->model, split->batch),
      info.Material, info.Model, info.ID, info.Class);
  if (!found) {
    logger("'{{sn}}'设备数据错误，找不到SKU信息", "sn", serial);
    return {};
  }
  return info;
}

std::string findMaterialBySn(const std::string& serial, rowkit::Operator& op) {
  std::optional<SerialText> split = planOf(serial);
  if (!split) return {};
  std::string material;
  // Joins the SKU alone, so a plan without a product code or hardware type row still gives its
  // material here, while getDevicePlanInfo gives nothing.
  if (!rowkit::Scan(op.QueryRow("SELECT t2.material_id FROM mfg_plan t1 JOIN sku t2 ON t1.sku=t2.id "
                                "WHERE t1.model=? AND t1.batch=? LIMIT 1",
                                split->model, split->batch),
                    material)) {
    logger("'{{sn}}'设备数据错误，找不到SKU信息", "sn", serial);
  }
  return material;
}

}  // namespace trov
