// Manufacturing plans: a quantity of one SKU, created and edited while pending, started (which
// fixes the serial numbers' model and batch), then done. A plan's documents lie in the object
// store under "mfg/<id>/bom/" and "mfg/<id>/docs/".
//
//   trov::MfgPlan plan{.ID = 7, .Status = 1};
//   plan.Persist(login);                                   // starts plan 7; raises refusals
//   trov::ListPage page = trov::GetPlan(10, 1, 0, "", "", "M-X-241-7", 3);
#pragma once

#include "trov/manufacturing/listing.h"

#include "rowkit/trans.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trov {

struct MfgPlan {
  std::int64_t ID = 0;       // 0 for a new plan
  std::string Class;         // filled from the material's SKU by Persist
  std::string Material;      // the SKU's material number, matched as a prefix
  std::string Serial;        // only a listing filter
  std::int64_t Plan = 0;     // planned quantity
  std::int64_t Status = 0;   // requested: 0 pending, 1 producing, 2 done; 3 all in listings
  std::string BOM;           // "up:<name>" for a fresh upload, else a stored workbook's name
  std::vector<std::string> Docs;
  std::string Memo;

  // Creates the plan or moves it, as the account of `login` (bits 0-39), in one transaction:
  // a new plan (pending) or an edit of a pending one takes the one SKU of `Material` (its row
  // locked until the commit, so that a re-save or delete of it waits and then finds it in use)
  // and a checked BOM ("up:" only) and syncs its documents; status 1 on a pending plan starts it
  // (model and batch from GenModel, starts of all plans serialised); a producing plan takes a
  // memo and documents, or status 2 with the memo appended after "[EOP]". Refusals are raised
  // as replies: 403 "'<login>'账号不存在", 400 "计划生产数量'plan'必须大于0",
  // 404 "物料编码'<m>'错误", 404 "生产计划单'<id>'不存在", 400 "状态'<s>'非法",
  // 403 "生产计划单'<id>'已完成，不可更改"; a BOM with problems and every other failure are
  // raised as errors. Fills `Class`, and `ID` of a new plan.
  void Persist(std::uint64_t login);

  // Deletes the pending plan `id` and, best effort, its documents. Raises 404
  // "生产计划单'<id>'不存在" or 403 "生产计划单'<id>'不可删除" for a plan that is not pending.
  static void Delete(std::int64_t id);

 private:
  void checkBOM(rowkit::Tx& tx) const;
  std::int64_t takeMaterial(rowkit::Tx& tx);
  void upload(const char* kind, const std::vector<std::string>& names) const;
};

// The plans meeting the filters given (`id` not 0, `cls` and `status` 0-2 equal, `material` a
// prefix of the SKU's, `serial` naming model and batch), newest first, page `page` of `limit`.
// A serial that names no plan gives total 0 and a null list without a query. Rows are
// {"class", "class_cn", "count", "id", "material", "memo", "model" (the SKU's), "plan",
// "status", "updated" (ms), "user"}; plans whose class, SKU, creator or product code is missing
// count but are not listed. With `id` the first row also has "bom" and "docs".
ListPage GetPlan(std::int64_t limit, std::int64_t page, std::int64_t id, const std::string& cls,
                 const std::string& material, const std::string& serial, std::int64_t status);

}  // namespace trov
