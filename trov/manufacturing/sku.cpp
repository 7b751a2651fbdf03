#include "trov/manufacturing/sku.h"

#include "trov/manufacturing/documents.h"
#include "trov/manufacturing/objects.h"
#include "trov/manufacturing/private_file.h"

#include "trov/access/user.h"
#include "trov/peer_turn.h"
#include "trov/row_turns.h"
#include "trov/store.h"
#include "trov/upload_store.h"

#include "kestlib/checks.h"
#include "kestlib/conf.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"
#include "rowkit/errors.h"
#include "rowkit/exec.h"
#include "rowkit/like.h"
#include "rowkit/rows.h"

#include <fmt/format.h>

#include <optional>

namespace trov {
namespace {

using platform::stack::TracedError;

constexpr std::int64_t kLastProductCode = 2047;

// The SKUs of a material prefix with their type and model, as getMaterial answers them.
constexpr const char* kMaterialQuery =
    "SELECT s.id AS sku,s.class,h.name AS class_cn,p.bom_class AS model,s.material_id AS material FROM sku s "
    "JOIN def_prod p ON p.code=s.prod_code JOIN def_hw h ON h.prod=s.class WHERE s.material_id LIKE ?";

std::string folder(const std::string& material, std::string_view kind) {
  return fmt::format("sku/{}/{}/", material, kind);
}

// The turns of the SKU of `material` and of its first plan (read on the pool): the SKU's writers
// lock its row joined with that plan's, and the plan's own writers take the plan's turn.
std::vector<std::string> rowKeys(const std::string& material) {
  std::vector<std::string> keys{skuKey(material)};
  std::optional<std::int64_t> plan;
  rowkit::Scan(db->QueryRow("SELECT MIN(m.id) FROM mfg_plan m JOIN sku s ON s.id=m.sku WHERE s.material_id=?", material),
               plan);
  if (plan) keys.push_back(planKey(*plan));
  return keys;
}

}  // namespace

bool isMaterialNumber(std::string_view material) {
  return material.size() == 9 && material.find_first_not_of("0123456789") == std::string_view::npos;
}

PartSpecs SKU::checkBOM() const {
  std::string bom = trimName(BOM);
  if (bom.empty()) throw TracedError("bom不能为空");
  std::string path;
  std::string name = bom;
  // A stored workbook goes into a file of this save only, never over an upload of that name.
  std::optional<PrivateFile> copy;
  if (bom.starts_with("up:")) {
    name = bom.substr(3);
    path = uploadStorePath(name);
  } else {
    copy.emplace();
    getObject(folder(Material, "bom") + bom, copy->path());
    path = copy->path();
  }
  BOMCheck check = ParseBOM(*db, path, Material, Class, name);
  check.raise();
  return std::move(check.parts);
}

std::int64_t SKU::getProductCode(rowkit::Tx& tx) const {
  std::int64_t code = 0;
  std::string prod;
  if (!rowkit::Scan(tx.QueryRow("SELECT code,prod FROM def_prod WHERE bom_class=?", Model), code, prod)) {
    if (Kind == 1) throw TracedError(fmt::format("整机型号'{}'未定义", Model));
    try {
      // The code stays taken even when this save fails later: product codes are never released.
      code = rowkit::InsertRow(tx, "def_prod", {{"bom_class", Model}, {"prod", Class}});
      if (code > kLastProductCode) throw TracedError("型号空间已分配完");
      return code;
    } catch (const rowkit::DbError& e) {
      if (e.number() != rowkit::ErDupEntry) throw;
    }
    // A save of another SKU of the model created its code since this one read (the insert
    // waited for that save's commit): the code is read again past this transaction's snapshot.
    rowkit::Scan(tx.QueryRow("SELECT code,prod FROM def_prod WHERE bom_class=? LOCK IN SHARE MODE", Model), code, prod);
  }
  if (prod == Class) return code;
  std::string name;
  rowkit::Scan(tx.QueryRow("SELECT name FROM def_hw WHERE prod=?", prod), name);
  throw TracedError(fmt::format("型号'{}'已被定义为'{}'", Model, name));
}

void SKU::upload(const char* kind, const std::vector<std::string>& names) const {
  syncDocuments(folder(Material, kind), names);
}

void SKU::Persist(std::uint64_t login) const {
  std::vector<std::string> names = Docs;
  names.push_back(BOM);
  requireDocumentNames(names);
  const std::string comp = checkBOM().componentText();
  withRowTurns(rowKeys(Material), [&] { save(login, comp); });
}

void SKU::save(std::uint64_t login, const std::string& comp) const {
  auto [turn, tx, finish] = BeginWithPeer(Peer::ObjectStore);
  UserInfo user = GetUser(login, tx);
  if (user.ident.empty()) throw TracedError(fmt::format("'{}'账号不存在", login));
  if (ID == 0) {
    std::int64_t count = 0;
    rowkit::Scan(tx.QueryRow("SELECT COUNT(*) FROM sku WHERE material_id=?", Material), count);
    if (count > 0) throw TracedError(fmt::format("'{}'设备型号已定义", Material));
  }
  const std::int64_t code = getProductCode(tx);

  std::optional<std::int64_t> plan;
  std::int64_t stored = 0;
  // A new SKU's material has no row to lock: a locking read would lock the index's gap where
  // its row goes, which a new SKU of a neighbouring material shares, and two such saves would
  // deadlock on each other's insert. Its insert alone finds a save of the same material.
  if (ID != 0 && rowkit::Scan(tx.QueryRow("SELECT s.id,m.id FROM sku s LEFT JOIN mfg_plan m ON m.sku=s.id "
                                          "WHERE s.material_id=? LIMIT 1 FOR UPDATE",
                                          Material),
                              stored, plan)) {
    if (plan) {
      // The plan's row is locked with the SKU's until the documents are stored: its turn too.
      requireRowTurns({planKey(*plan)});
      // In production: what the plans were made from stays; only memo, status and documents.
      tx.Exec("UPDATE sku SET memo=?,status=? WHERE material_id=?", Memo, Status, Material);
      upload("docs", Docs);
      finish();
      return;
    }
    tx.Exec("DELETE FROM sku WHERE material_id=?", Material);
  }
  try {
    rowkit::InsertRow(tx, "sku",
                      {{"class", Class}, {"prod_code", code}, {"material_id", Material}, {"bom_edition", Edition},
                       {"hw_ver", HVer}, {"sw_ver", SVer}, {"memo", Memo}, {"status", Status},
                       {"creator", user.ident}, {"oem", "0"}, {"comp", comp}});
  } catch (const rowkit::DbError& e) {
    // A new SKU whose material a save at the same time stored first is refused as if it came
    // after that save.
    std::int64_t count = 0;
    if (ID == 0 && e.number() == rowkit::ErDupEntry &&
        rowkit::Scan(tx.QueryRow("SELECT COUNT(*) FROM sku WHERE material_id=? LOCK IN SHARE MODE", Material), count) &&
        count > 0) {
      throw TracedError(fmt::format("'{}'设备型号已定义", Material));
    }
    throw;
  }
  upload("bom", {BOM});
  upload("docs", Docs);
  finish();
}

void SKU::Delete() const {
  auto remove = [this](rowkit::Tx& tx) {
    // The row is locked before the use test: a plan being made of it is waited for, then seen.
    std::int64_t id = 0;
    std::optional<std::int64_t> plan;
    rowkit::Scan(tx.QueryRow("SELECT s.id,m.id FROM sku s LEFT JOIN mfg_plan m ON m.sku=s.id WHERE s.material_id=? "
                             "LIMIT 1 FOR UPDATE",
                             Material),
                 id, plan);
    if (plan || skuIsUse(Material, tx)) {
      throw TracedError(fmt::format("物料'{}'已经被用于生产计划或被其他设备使用，无法删除", Material));
    }
    tx.Exec("DELETE FROM sku WHERE material_id=?", Material);
  };
  withRowTurns(rowKeys(Material), [&] {
    // Only a nine-digit material has a folder of its own: another text could name a folder of
    // other SKUs' files, so only its row goes.
    if (!isMaterialNumber(Material)) {
      rowkit::RunTx(*db, remove);
      return;
    }
    // The files go while the row is locked. This transaction calls the object store, so a
    // deadlock is not run again.
    auto [turn, tx, finish] = BeginWithPeer(Peer::ObjectStore);
    remove(tx);
    deleteDocuments(fmt::format("sku/{}/", Material));
    finish();
  });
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

ListPage GetSKUs(std::int64_t limit, std::int64_t page, const SKU& filter) {
  std::string where = " WHERE 1=1";
  std::vector<rowkit::Value> args;
  if (!filter.Class.empty()) {
    where += " AND s.class=?";
    args.emplace_back(filter.Class);
  }
  if (!filter.Model.empty()) {
    where += " AND s.prod_code IN (SELECT code FROM def_prod WHERE bom_class LIKE ?)";
    args.emplace_back(rowkit::likePrefix(filter.Model));
  }
  if (!filter.Material.empty()) {
    where += " AND s.material_id LIKE ?";
    args.emplace_back(rowkit::likePrefix(filter.Material));
  }
  if (filter.Status == 0 || filter.Status == 1) {
    where += " AND s.status=?";
    args.emplace_back(filter.Status);
  }
  ListPage out;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM sku s" + where, args), out.total);
  if (out.total == 0) return out;

  args.emplace_back(limit);
  args.emplace_back(kestlib::pageOffset(limit, page));
  rowkit::Records rows = rowkit::FetchRows(db->Query(
      "SELECT s.id,h.kind,s.class,h.name AS class_cn,p.bom_class,s.material_id,s.bom_edition,s.hw_ver,s.sw_ver,"
      "s.status,c.name AS user,s.updated,s.memo FROM sku s JOIN def_hw h ON h.prod=s.class "
      "JOIN def_prod p ON p.code=s.prod_code JOIN client c ON c.ident=s.creator" +
          where + " ORDER BY s.updated DESC LIMIT ? OFFSET ?",
      args));
  boost::json::array list;
  for (const auto& row : rows) {
    boost::json::object o;
    o["class"] = row.Str("class");
    o["class_cn"] = row.Str("class_cn");
    o["edition"] = row.Str("bom_edition");
    o["hver"] = row.Str("hw_ver");
    o["id"] = row.Int("id");
    o["in_use"] = skuIsUse(row.Str("material_id"), *db) ? 1 : 0;
    o["kind"] = row.Str("kind");
    o["material"] = row.Str("material_id");
    o["memo"] = row.Str("memo");
    o["model"] = row.Str("bom_class");
    o["status"] = row.Int("status");
    o["sver"] = row.Str("sw_ver");
    o["time"] = kestlib::unixMillis(row.Time("updated"));
    o["user"] = row.Str("user");
    list.push_back(platform::json::sortedObject(std::move(o)));
  }
  if (!filter.Material.empty() && !list.empty()) {
    attachDocuments(list.front().as_object(), fmt::format("sku/{}/", filter.Material));
  }
  out.list = std::move(list);
  return out;
}

rowkit::Records getMaterial(const std::string& prefix) { return getMaterial(prefix, *db); }

rowkit::Records getMaterial(const std::string& prefix, rowkit::Operator& op) {
  return rowkit::FetchRows(op.Query(kMaterialQuery, rowkit::likePrefix(prefix)));
}

bool lockSKU(std::int64_t id, rowkit::Tx& tx) {
  std::int64_t found = 0;
  return rowkit::Scan(tx.QueryRow("SELECT id FROM sku WHERE id=? LOCK IN SHARE MODE", id), found);
}

}  // namespace trov
