// "/api/mfg/stock": stock-in of a produced item with the parts fitted into it and its test
// report, or the shipped or scrapped mark of an item already in the inventory.
#include "trov/manufacturing/apis.h"
#include "trov/manufacturing/documents.h"
#include "trov/manufacturing/objects.h"
#include "trov/manufacturing/records.h"
#include "trov/manufacturing/stock.h"
#include "trov/manufacturing/split.h"

#include "trov/access/user.h"
#include "trov/peer_turn.h"
#include "trov/row_turns.h"
#include "trov/store.h"
#include "trov/upload_store.h"

#include "kestlib/api.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "kestlib/unserved.h"
#include "rowkit/errors.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"
#include "rowkit/trans.h"

#include <fmt/format.h>

#include <set>

namespace trov {
namespace {

// The upload-store path of the test report `name`, or a 404 when there is no such file.
std::string reportPath(const std::string& name) {
  constexpr const char* kMissing = "检测报告'report'不存在（未上传？）";
  if (!inUploadStore(name)) kestlib::Emit(404, nullptr, kMissing);
  return uploadStorePath(name);
}

// The serials of the posted parts, trimmed, empty ones dropped.
std::vector<std::string> postedSerials(const std::string& postedParts) {
  std::vector<std::string> serials;
  for (const auto& given : splitAt(postedParts, ',')) {
    if (std::string serial = trimName(given); !serial.empty()) serials.push_back(std::move(serial));
  }
  return serials;
}

// Writes the new item `item` with the posted parts fitted into it, the parts' moves and the
// tracking records. The item's row is inserted first, claiming the serial: a stock-in of the
// same serial under way makes the insert wait for its end, and when that one has committed
// the insert fails as a duplicate (see `work`) before any part was looked at.
void stockIn(rowkit::Tx& tx, stock& item, const std::string& postedParts, std::uint64_t login) {
  item.ID = rowkit::InsertRow(tx, "inventory",
                              {{"serial", item.Serial}, {"class", item.Class}, {"plan", item.Plan}, {"ref", kWarehouse}});

  // Examined in posted order, each serial once; a later part of a class replaces an earlier one.
  std::vector<std::string> serials;
  std::set<std::string> seen;
  for (auto& serial : postedSerials(postedParts)) {
    if (seen.insert(serial).second) serials.push_back(std::move(serial));
  }
  parts found = getParts(tx, serials);
  for (const auto& serial : serials) {
    const part& p = found.at(serial);
    auto required = item.Parts.find(p.Class);
    if (required == item.Parts.end()) kestlib::Emit(422, nullptr, fmt::format("部件'{}'不是该产品所需", serial));
    // The device that the part's owner reference names is locked next: its turn first.
    if (auto device = refDeviceSerial(p.Ref, tx)) requireRowTurns({serialKey(*device)});
    if (!p.Ref.empty() && refIsDevice(p.Ref, tx)) kestlib::Emit(400, nullptr, fmt::format("部件'{}'已被其设备使用", serial));
    required->second = p;
  }
  for (const auto& [cls, assigned] : item.Parts) {
    if (assigned.ID == 0) kestlib::Emit(424, nullptr, fmt::format("部件'{}'的序列号未提供", cls));
  }

  const std::string creator = GetUser(login, tx).ident;
  std::vector<ProduceRecord> records{{.Serial = item.Serial, .Operate = "入库", .Creator = creator}};
  std::string name;
  if (!rowkit::Scan(tx.QueryRow("SELECT name FROM def_hw WHERE prod=?", item.Class), name)) {
    kestlib::Emit(400, nullptr, "无效的设备类型");
  }
  for (const auto& [cls, fitted] : item.Parts) {
    tx.Exec("UPDATE inventory SET status=?,ref=? WHERE id=?", kFitted, std::to_string(item.ID), fitted.ID);
    records.push_back({.Serial = fitted.Serial,
                       .Operate = "装配",
                       .Memo = fmt::format("装配至 {} {}", name, item.Serial),
                       .Creator = creator});
  }
  AddRecord(records, tx);
}

}  // namespace

class apiMfgStock final : public kestlib::API {
 public:
  apiMfgStock() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/produce/plan")) kestlib::Emit(403, nullptr, "您没有生产计划权限");
    if (call.r.method == "GET") kestlib::Emit(501, nullptr, "TODO");
    if (call.r.method != "POST") kestlib::methodNotAllowed(call.w);
    const auto& args = call.args;
    const std::string serial = args.String("serial");
    const std::string report = args.String("report");
    std::string report_path;
    if (!report.empty()) report_path = reportPath(report);

    // Gives the item's serial as stored, which names its reports for every reader.
    auto move = [&](rowkit::Tx& tx) {
      std::optional<stock> item = getProduct(tx, serial);
      if (!item) kestlib::Emit(422, nullptr, fmt::format("无法识别序列号'{}'", serial));
      if (item->ID == 0) {
        stockIn(tx, *item, args.String("parts"), call.caller.login());
      } else if (args.Has("status")) {
        const std::int64_t status = args.Integer("status");
        if (status == kShipped || status == kScrapped) tx.Exec("UPDATE inventory SET status=? WHERE id=?", status, item->ID);
      }
      return item->Serial;
    };
    auto run = [&] {
      if (report.empty()) {
        rowkit::RunTx(*db, move);
        return;
      }
      // Stored before the commit: a report that cannot be stored leaves the stock-in undone.
      // This transaction calls the object store, so a deadlock is not run again.
      auto [turn, tx, finish] = BeginWithPeer(Peer::ObjectStore);
      const std::string stored = move(tx);
      putObject(report_path, fmt::format("rpt/{}/{}", stored, report));
      finish();
    };
    // The turns of the item's serial and of its parts: another writer of these rows, above all
    // one whose transaction waits on the object store, is waited for without a connection.
    std::vector<std::string> keys = serialKeys(postedSerials(args.String("parts")));
    keys.push_back(serialKey(serial));
    withRowTurns(keys, [&] {
      // The only insert under a unique key is the new item's: its duplicate means that a
      // stock-in of the serial committed since this one read, and this one, rolled back before
      // it stored anything, runs again to answer as it would have after that commit.
      try {
        run();
      } catch (const rowkit::DbError& e) {
        if (e.number() != rowkit::ErDupEntry) throw;
        run();
      }
    });
    kestlib::Emit(200, nullptr, "OK");
  }
};

void initApiMfgStock(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiMfgStock>();
  api->Init("/api/mfg/stock", {
                                  {.Memo = "设备库存管理"},
                                  {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                  {.Name = "serial", .Required = true, .Memo = "产品序列号"},
                                  {.Name = "parts", .Memo = "主要部件序列号（CSV）"},
                                  {.Name = "report", .Memo = "产品检测报告（已上传）"},
                                  {.Name = "status", .Type = "int", .Memo = "库存状态"},
                                  {.Name = "help", .Type = "bool"},
                              });
  restle::Register(api, tables);
}

}  // namespace trov
