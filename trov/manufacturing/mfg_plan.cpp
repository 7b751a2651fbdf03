#include "trov/manufacturing/mfg_plan.h"

#include "trov/manufacturing/documents.h"
#include "trov/manufacturing/model.h"
#include "trov/manufacturing/serial.h"
#include "trov/manufacturing/sku.h"
#include "trov/manufacturing/xl_parse.h"

#include "trov/access/user.h"
#include "trov/peer_turn.h"
#include "trov/row_turns.h"
#include "trov/store.h"
#include "trov/upload_store.h"

#include "kestlib/checks.h"
#include "kestlib/conf.h"
#include "kestlib/reply.h"
#include "platform/json/tree.h"
#include "rowkit/exec.h"
#include "rowkit/like.h"
#include "rowkit/rows.h"

#include <fmt/format.h>

#include <optional>

namespace trov {

void MfgPlan::checkBOM(rowkit::Tx& tx) const {
  if (!BOM.starts_with("up:")) return;
  const std::string name = BOM.substr(3);
  BOMCheck check = ParseBOM(tx, uploadStorePath(name), Material, Class, name);
  check.raise();
}

void MfgPlan::upload(const char* kind, const std::vector<std::string>& names) const {
  syncDocuments(fmt::format("mfg/{}/{}/", ID, kind), names);
}

// The checks of a new or edited plan: the quantity, the one SKU of `Material` (whose id it
// gives), the BOM. The SKU row stays locked until `tx` ends: a re-save of it in between would
// replace the row the plan is about to name.
std::int64_t MfgPlan::takeMaterial(rowkit::Tx& tx) {
  if (Plan < 1) kestlib::Emit(400, nullptr, "计划生产数量'plan'必须大于0");
  rowkit::Records skus = getMaterial(Material, tx);
  if (skus.size() != 1) kestlib::Emit(404, nullptr, fmt::format("物料编码'{}'错误", Material));
  // The turn of the SKU's whole material (a prefix names it only now) before its row is locked
  // and documents are stored. The row alone is locked, by its id: a locking read of the prefix
  // would lock its range and the SKU row after it too, which a delete of that SKU then waits for.
  requireRowTurns({skuKey(skus[0].Str("material"))});
  if (!lockSKU(skus[0].Int("sku"), tx)) kestlib::Emit(404, nullptr, fmt::format("物料编码'{}'错误", Material));
  Class = skus[0].Str("class");
  checkBOM(tx);
  return skus[0].Int("sku");
}

void MfgPlan::Persist(std::uint64_t login) {
  auto move = [&](rowkit::Tx& tx) {
    UserInfo user = GetUser(login, tx);
    if (user.ident.empty()) kestlib::Emit(403, nullptr, fmt::format("'{}'账号不存在", login));

    if (ID == 0) {
      const std::int64_t sku = takeMaterial(tx);
      ID = rowkit::InsertRow(tx, "mfg_plan",
                             {{"sku", sku}, {"class", Class}, {"plan", Plan}, {"creator", user.ident}, {"memo", Memo}});
      upload("bom", {BOM});
      upload("docs", Docs);
      return;
    }

    std::int64_t stored = 0;
    if (!rowkit::Scan(tx.QueryRow("SELECT status FROM mfg_plan WHERE id=? FOR UPDATE", ID), stored)) {
      kestlib::Emit(404, nullptr, fmt::format("生产计划单'{}'不存在", ID));
    }
    const std::string invalid = fmt::format("状态'{}'非法", Status);
    if (stored == 0) {
      if (Status == 0) {
        const std::int64_t sku = takeMaterial(tx);
        tx.Exec("UPDATE mfg_plan SET sku=?,class=?,plan=?,creator=?,memo=? WHERE id=?", sku, Class, Plan, user.ident,
                Memo, ID);
        upload("bom", {BOM});
        upload("docs", Docs);
      } else if (Status == 1) {
        ModelText started = GenModel(tx, ID);
        tx.Exec("UPDATE mfg_plan SET status=1,batch=?,model=? WHERE id=?", started.batch, started.model, ID);
      } else {
        kestlib::Emit(400, nullptr, invalid);
      }
    } else if (stored == 1) {
      if (Status == 0 || Status == 1) {
        tx.Exec("UPDATE mfg_plan SET memo=? WHERE id=?", Memo, ID);
        upload("docs", Docs);
      } else if (Status == 2) {
        tx.Exec("UPDATE mfg_plan SET status=2,memo=CONCAT(memo,'[EOP]',?) WHERE id=?", Memo, ID);
      } else {
        kestlib::Emit(400, nullptr, invalid);
      }
    } else {
      kestlib::Emit(403, nullptr, fmt::format("生产计划单'{}'已完成，不可更改", ID));
    }
  };
  // The turns of the plan and of the SKU that a new plan or a pending one's edit takes; a start
  // also takes the turn of plan starts, which go one at a time from before their transaction to
  // after its commit, and wait for each other as for rows, holding nothing and bounded.
  std::vector<std::string> keys;
  if (ID != 0) keys.push_back(planKey(ID));
  if (ID == 0 || Status == 0) keys.push_back(skuKey(Material));
  if (ID != 0 && Status == 1) keys.push_back(planStartsKey());
  const std::int64_t requested = ID;
  withRowTurns(keys, [&] {
    ID = requested;  // a run again starts as the request did
    // Statuses 0 and 1 may sync documents with the object store, and such a transaction is not
    // run again after a deadlock; every other request of a stored plan touches only the database.
    if (ID != 0 && Status != 0 && Status != 1) {
      rowkit::RunTx(*db, move);
      return;
    }
    auto [turn, tx, finish] = BeginWithPeer(Peer::ObjectStore);
    move(tx);
    finish();
  });
}

void MfgPlan::Delete(std::int64_t id) {
  // The plan's turn while its row goes; its documents go after, holding nothing.
  withRowTurns({planKey(id)}, [&] {
    // One statement decides, so that a start in between cannot lose its plan.
    if (db->Exec("DELETE FROM mfg_plan WHERE id=? AND status=0", id).RowsAffected() == 0) {
      std::int64_t status = 0;
      if (!rowkit::Scan(db->QueryRow("SELECT status FROM mfg_plan WHERE id=?", id), status)) {
        kestlib::Emit(404, nullptr, fmt::format("生产计划单'{}'不存在", id));
      }
      kestlib::Emit(403, nullptr, fmt::format("生产计划单'{}'不可删除", id));
    }
  });
  deleteDocuments(fmt::format("mfg/{}/", id));
}

ListPage GetPlan(std::int64_t limit, std::int64_t page, std::int64_t id, const std::string& cls,
                 const std::string& material, const std::string& serial, std::int64_t status) {
  std::string where = " WHERE 1=1";
  std::vector<rowkit::Value> args;
  if (id != 0) {
    where += " AND m.id=?";
    args.emplace_back(id);
  }
  if (!cls.empty()) {
    where += " AND m.class=?";
    args.emplace_back(cls);
  }
  if (status >= 0 && status <= 2) {
    where += " AND m.status=?";
    args.emplace_back(status);
  }
  if (!material.empty()) {
    where += " AND m.sku IN (SELECT id FROM sku WHERE material_id LIKE ?)";
    args.emplace_back(rowkit::likePrefix(material));
  }
  if (!serial.empty()) {
    std::optional<SerialText> split = splitSerial(serial);
    if (!split) return ListPage{.total = 0, .list = nullptr};
    where += " AND m.model=? AND m.batch=?";
    args.emplace_back(split->model);
    args.emplace_back(split->batch);
  }
  ListPage out;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM mfg_plan m" + where, args), out.total);
  if (out.total == 0) return out;

  args.emplace_back(limit);
  args.emplace_back(kestlib::pageOffset(limit, page));
  boost::json::array list;
  rowkit::FetchRow(
      db->Query("SELECT m.id,m.class,h.name AS class_cn,p.bom_class,m.plan,s.material_id,m.count,m.status,"
                "c.name AS user,m.memo,m.updated FROM mfg_plan m JOIN def_hw h ON m.class=h.prod "
                "JOIN sku s ON s.id=m.sku JOIN client c ON c.ident=m.creator JOIN def_prod p ON p.code=s.prod_code" +
                    where + " ORDER BY m.created DESC LIMIT ? OFFSET ?",
                args),
      [&](const rowkit::Record& row) {
        boost::json::object o;
        o["class"] = row.Str("class");
        o["class_cn"] = row.Str("class_cn");
        o["count"] = row.Int("count");
        o["id"] = row.Int("id");
        o["material"] = row.Str("material_id");
        o["memo"] = row.Str("memo");
        o["model"] = row.Str("bom_class");
        o["plan"] = row.Int("plan");
        o["status"] = row.Int("status");
        o["updated"] = kestlib::unixMillis(row.Time("updated"));
        o["user"] = row.Str("user");
        list.push_back(std::move(o));
        return true;
      });
  if (id != 0 && !list.empty()) {
    attachDocuments(list.front().as_object(), fmt::format("mfg/{}/", id));
  }
  out.list = std::move(list);
  return out;
}

}  // namespace trov
