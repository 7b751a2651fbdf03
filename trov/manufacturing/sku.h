// The SKU catalogue: one buildable product in one BOM edition, identified by its material
// number, with its model and product code, versions, BOM workbook and documents.
//
//   trov::skuIsUse("100000013", *trov::db);      // a plan or another SKU's components use it
//   rowkit::Records found = trov::getMaterial("1000");
#pragma once

#include "rowkit/operator.h"
#include "rowkit/record.h"

#include <string>
#include <string_view>

namespace trov {

// True when a plan uses an SKU of `material` or another SKU lists `material` among its
// components; read on `op` (the pool or a transaction).
bool skuIsUse(const std::string& material, rowkit::Operator& op);

// The SKUs of any status whose material number begins with `prefix` (every SKU for an empty
// one), each as {"sku": id, "class", "class_cn", "model", "material"}, in no particular order.
rowkit::Records getMaterial(const std::string& prefix);

// Whether `material` is exactly nine digits, the form the model API writes.
bool isMaterialNumber(std::string_view material);

}  // namespace trov
