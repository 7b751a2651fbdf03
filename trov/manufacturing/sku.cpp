#include "trov/manufacturing/sku.h"

#include "trov/store.h"

#include "rowkit/like.h"
#include "rowkit/rows.h"

namespace trov {

bool isMaterialNumber(std::string_view material) {
  return material.size() == 9 && material.find_first_not_of("0123456789") == std::string_view::npos;
}

bool skuIsUse(const std::string& material, rowkit::Operator& op) {
  std::int64_t plans = 0;
  rowkit::Scan(op.QueryRow("SELECT COUNT(*) FROM mfg_plan WHERE sku IN (SELECT id FROM sku WHERE material_id=?)", material),
               plans);
  if (plans > 0) return true;
  std::int64_t listing = 0;
  rowkit::Scan(op.QueryRow("SELECT COUNT(*) FROM sku WHERE JSON_CONTAINS(comp, JSON_OBJECT('material', ?))", material),
               listing);
  return listing > 0;
}

rowkit::Records getMaterial(const std::string& prefix) {
  return rowkit::FetchRows(db->Query(
      "SELECT s.id AS sku,s.class,h.name AS class_cn,p.bom_class AS model,s.material_id AS material FROM sku s "
      "JOIN def_prod p ON p.code=s.prod_code JOIN def_hw h ON h.prod=s.class WHERE s.material_id LIKE ?",
      rowkit::likePrefix(prefix)));
}

}  // namespace trov
