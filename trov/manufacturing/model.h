// Model generation: the model (serial prefix) and batch of a manufacturing plan when it
// starts, from its SKU, the hardware configuration of the SKU's class, the part SKUs' current
// versions and the month, through an SN value.
//
//   auto [tx, finish] = rowkit::Begin(*trov::db);
//   trov::ModelText m = trov::GenModel(tx, planId);   // e.g. {"3-112513-5", "2381"}
#pragma once

#include "rowkit/operator.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trov {

// The reads of model generation: an open transaction (or the pool).
using Queryer = rowkit::Operator;

// One entry of an SKU's component list as model generation reads it (keys "class" and
// "material"; the versions come from the part's own SKU).
struct component {
  std::string Class;
  std::string Material;
  std::int64_t HVer = 0;
  std::int64_t SVer = 0;
};

// One entry of the serial layout being built: the part type (with ".hver" or ".sver" for a
// version entry), its position and its version (1 or 0 for an optional part present or not).
struct compSpec {
  std::string Cls;
  std::int64_t Seq = 0;
  std::int64_t Ver = 0;
};
using compSpecs = std::vector<compSpec>;

struct ModelText {
  std::string model;
  std::string batch;
};

// The model and batch of plan `plan` started in `month`, read through `q` (the part versions
// too, `partsQry`). The batch number is the count of the plans of the SKU's class
// already started in that month, plus one. Raises "生产单'<plan>'不存在" when the plan, its SKU,
// hardware type or product code is missing, the SN setters' errors, "batch must be 1~128" from
// the 129th plan of a class and month on, the decoder's error for a malformed component list,
// and database errors.
ModelText GenModel(Queryer& q, std::int64_t plan, std::chrono::year_month month);

// The same in the service's current local month.
ModelText GenModel(Queryer& q, std::int64_t plan);

// Each component's class mapped to its material and the current versions of the SKU of that
// material (0 when there is none, whatever its status), read through `q` in one statement;
// components without a material map to an empty entry. Empty for an empty list.
std::map<std::string, component> partsQry(Queryer& q, const std::vector<component>& components);

// The component list of a `comp` column: a JSON list of objects; SQL NULL and JSON null are
// the empty list. Raises for any other JSON or a malformed text.
std::vector<component> decodeComponents(const std::optional<std::string>& comp);

}  // namespace trov
