// The SKU catalogue: one buildable product in one BOM edition, identified by its material
// number, with its model and product code, versions, BOM workbook and documents. Its files lie
// in the object store under "sku/<material>/bom/" and "sku/<material>/docs/".
//
//   trov::SKU sku{.Kind = 1, .Class = "camera", .Material = "200000001", .Model = "TC-01",
//                 .Edition = "A1", .Docs = {"up:manual.pdf"}, .BOM = "up:bom.xlsx"};
//   sku.Persist(login);                          // raises its refusals
//   auto [total, list] = trov::GetSKUs(10, 1, trov::SKU{.Material = "2000", .Status = 2});
#pragma once

#include "trov/manufacturing/listing.h"
#include "trov/manufacturing/xl_parse.h"

#include "rowkit/operator.h"
#include "rowkit/record.h"
#include "rowkit/trans.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

struct SKU {
  std::int64_t Status = 0;  // 0 enabled, 1 disabled; 2 in listing filters: both
  std::uint8_t Kind = 0;    // the class's kind: 1 whole device, 0 part or module
  std::string Class;        // hardware type
  std::string Material;     // material number, the SKU's identity
  std::string Model;        // the model, `bom_class` of its product code
  std::string Edition;      // BOM edition
  std::string Memo;
  std::int64_t HVer = 0;
  std::int64_t SVer = 0;
  std::vector<std::string> Docs;  // "up:<name>" for a fresh upload, a bare name for a stored one
  std::string BOM;                // the workbook, named the same two ways
  std::int64_t ID = 0;            // 0 for a new SKU

  // Saves the SKU as the account of `login` (bits 0-39). The BOM is checked first, outside the
  // transaction; then in one transaction: a new SKU (`ID` 0) whose material exists raises
  // "'<material>'设备型号已定义"; the product code is found or, for a part, created; an SKU that
  // a plan uses changes only memo, status and documents; any other is replaced by a new row
  // with its BOM and documents brought in line. Saves at once answer as one after the other
  // would: a new model's code is created once and used by the others, and a new SKU of a
  // material that another save stored first is refused as defined. Refusals are raised as
  // errors (the guard answers 500) and roll everything back but the object-store changes made
  // by then; a document name that is no plain file name raises 400 before anything is touched.
  void Persist(std::uint64_t login) const;

  // Deletes the SKU of `Material` and its files. Raises
  // "物料'<material>'已经被用于生产计划或被其他设备使用，无法删除" while it is in use (a plan
  // being made of it at the same time counts once it is committed); an unknown material is no
  // error. A material of other than nine digits loses its row but touches no object (it could
  // name a folder of another SKU's files).
  void Delete() const;

 private:
  PartSpecs checkBOM() const;
  // The transaction of Persist, with the checked BOM's component list `comp`.
  void save(std::uint64_t login, const std::string& comp) const;
  std::int64_t getProductCode(rowkit::Tx& tx) const;
  void upload(const char* kind, const std::vector<std::string>& names) const;
};

// The SKUs that meet `filter` (`Class` equal, `Model` and `Material` as prefixes, `Status` 0 or
// 1, or 2 for both), newest change first, page `page` of `limit` rows. Each row is
// {"class", "class_cn", "edition", "hver", "id", "in_use", "kind", "material", "memo", "model",
// "status", "sver", "time" (ms), "user"}; SKUs without a hardware type, product code or
// creator account count in `total` but are not listed. With a material filter the first row
// also has "bom" and "docs", the stored files under "sku/<filter>/".
ListPage GetSKUs(std::int64_t limit, std::int64_t page, const SKU& filter);

// True when a plan uses an SKU of `material` or another SKU lists `material` among its
// components; read on `op` (the pool or a transaction).
bool skuIsUse(const std::string& material, rowkit::Operator& op);

// The SKUs of any status whose material number begins with `prefix` (every SKU for an empty
// one), each as {"sku": id, "class", "class_cn", "model", "material"}, in no particular order.
rowkit::Records getMaterial(const std::string& prefix);

// getMaterial read on `op` (a transaction), locking nothing.
rowkit::Records getMaterial(const std::string& prefix, rowkit::Operator& op);

// Share-locks the row of the SKU `id` on `tx`, and it alone: until `tx` ends no save or delete
// replaces or removes it, and one under way is waited for, so that what `tx` writes about it
// refers to a row that stays. False when there is no such row.
bool lockSKU(std::int64_t id, rowkit::Tx& tx);

// Whether `material` is exactly nine digits, the form the model API writes.
bool isMaterialNumber(std::string_view material);

}  // namespace trov
