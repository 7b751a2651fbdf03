// "/api/pub/fw": the schedulers' side of firmware publishing; GET lists the publications with
// devices still to upgrade in a scheduler's networks or hands out one publication's devices with
// the firmware's download URL, POST records one device's upgrade status. Every method needs
// the publishing right, which the system token holds.
#include "trov/distribution/apis.h"
#include "trov/distribution/firmware.h"
#include "trov/distribution/fwtasks.h"

#include "trov/conf.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "platform/json/tree.h"
#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <map>

namespace trov {
namespace {

// Answers a scheduler's polling and takes its progress reports, all on the status column of
// pub_fw_device. A scheduler first asks tasks() for open publications, then detail() for the
// devices and download URL of one of them, and then sends a status for a device to report().
// Statuses below 4 count as open, so 4 and 5 take a device out of both lists. Each handler
// finishes through Emit, and the dispatch in work() depends on Emit not returning.
void tasks(const restle::Result& args) {
  const std::string network = args.String("network");
  rowkit::Rows rows;
  // MAX picks the newest publication that still has an open device, per hardware type and network.
  // If 7 and 9 both have some, 9 is given; once all devices of 9 are at 4 or 5, 7 is.
  constexpr const char* kSelect =
      "SELECT MAX(p.id) AS pub_id,p.hw_type,p.netid FROM pub_fw_device d JOIN pub_fw p ON p.id=d.pub_id"
      " WHERE d.status<4 AND ";
  constexpr const char* kGroup = " GROUP BY p.hw_type,p.netid";
  if (!network.empty()) {
    rows = db->Query(std::string(kSelect) + "p.netid=?" + kGroup, network);
  } else {
    // Without a network the scheduler's ident selects all networks validly assigned to it.
    rows = db->Query(std::string(kSelect) + "p.netid IN (SELECT name FROM net_assign WHERE ident=? AND valid=1)" + kGroup,
                     args.String("ident"));
  }
  boost::json::array out;
  for (const auto& row : rowkit::FetchRows(std::move(rows))) {
    out.push_back({{"hw_type", row.Str("hw_type")}, {"network", row.Str("netid")}, {"pub_id", row.Int("pub_id")}});
  }
  kestlib::Emit(200, out.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(out)), "OK");
}

// The public URL of a publication's firmware file; empty pieces without an OTA release.
std::string taskDownload(const std::string& prod, const std::string& src) {
  // "station.rom" with src "rom_1.2" gives "/dl/fw/station/rom/rom_1.2". A prod without a dot has
  // no second piece, so its first piece fills both places.
  std::string kind = prod.find('.') == std::string::npos ? prodPiece(prod, 0) : prodPiece(prod, 1);
  return fmt::format("{}/dl/fw/{}/{}/{}", cfg.Dnload, prodPiece(prod, 0), kind, src);
}

void detail(const restle::Result& args) {
  const std::string network = args.String("network");
  if (network.empty()) kestlib::Emit(200, nullptr, "OK");
  // The vtype test stands in the ON clause: in WHERE it would turn the LEFT JOIN into an inner one
  // and drop devices whose release is not OTA.
  const rowkit::Records rows = rowkit::FetchRows(db->Query(
      "SELECT d.id,d.serial,d.status,d.created,p.netid,p.id AS pub_id,r.prod,r.src FROM pub_fw p"
      " JOIN pub_fw_device d ON d.pub_id=p.id LEFT JOIN rel_fw r ON r.id=p.rel_id AND r.vtype=0"
      " WHERE p.id=? AND p.netid=? AND d.status<4",
      args.Integer("pub_id"), network));
  // One reading of the clock judges all rows by the same moment.
  const rowkit::TimePoint now = upgradeClock()();
  std::map<std::string, boost::json::object> entries;
  std::vector<std::string> order;
  for (const auto& row : rows) {
    const std::int64_t status = row.Int("status");
    // The row of this reply keeps showing 3; the next request no longer lists the device.
    if (status == 3 && upgradeOverdue(row.Time("created"), now)) {
      // Repeating status=3 in the UPDATE keeps a result that was reported after the SELECT from
      // being overwritten with 5.
      db->Exec("UPDATE pub_fw_device SET status=5 WHERE id=? AND status=3", row.Int("id"));
    }
    const std::string netid = row.Str("netid");
    // The first row of a network creates its entry with the shared fields; later rows just add to
    // the device array.
    auto [it, fresh] = entries.try_emplace(netid);
    if (fresh) {
      order.push_back(netid);
      it->second = {{"device", boost::json::array()},
                    {"download", taskDownload(row.Str("prod"), row.Str("src"))},
                    {"network", netid},
                    {"prod", row.Str("prod")},
                    {"pub_id", row.Int("pub_id")}};
    }
    it->second.at("device").as_array().push_back(
        {{"id", row.Int("id")}, {"serial", row.Str("serial")}, {"status", status}});
  }
  // No rows can also mean that pub_id belongs to another network, since both must match.
  if (order.empty()) kestlib::Emit(200, nullptr, "OK");
  boost::json::array out;
  for (const auto& netid : order) out.push_back(std::move(entries.at(netid)));
  kestlib::Emit(200, std::move(out), "OK");
}

void report(const restle::Result& args) {
  const std::int64_t status = args.Integer("status");
  // 0 and 2 are refused: 2 is set by the release for upgrade, not by a report. Emit must end the
  // request here, or the UPDATE would still run.
  if (status != 1 && status != 3 && status != 4 && status != 5) kestlib::Emit(400, nullptr, "更新的状态不在处理范围");
  db->Exec("UPDATE pub_fw_device SET status=? WHERE id=?", status, args.Integer("device_id"));
  kestlib::Emit(200, nullptr, "OK");
}

}  // namespace

class apiRFw final : public kestlib::API {
 public:
  apiRFw() : API({.C = true, .G = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const std::string& method = call.r.method;
    if (method != "GET" && method != "POST") methodNotAllowed();
    // Every network's tasks and device statuses: only publishers and the system login.
    requireRight(call.caller, "/release", "您无权发布版本");
    // The order decides: a POST goes to report() even if it carries pub_id, and a GET reaches
    // tasks() when pub_id is absent.
    if (method == "POST") report(call.args);
    if (call.args.Has("pub_id")) detail(call.args);
    tasks(call.args);
  }
};

void initApiRFw(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiRFw>();
  // device_id and status are required for POST alone, so a GET can leave them out.
  api->Init("/api/pub/fw", {
                               {.Memo = "固件升级任务获取与提交"},
                               {.Name = "help", .Type = "bool"},
                               {.Name = "ident", .Memo = "调度服务标识"},
                               {.Name = "device_id", .Type = "int", .Required = true, .Methods = "POST",
                                .Memo = "详情设备升级id"},
                               {.Name = "pub_id", .Type = "int", .Memo = "升级任务id"},
                               {.Name = "status", .Type = "int", .Required = true, .Methods = "POST",
                                .Memo = "升级状态（1=可升级；3=升级中；4=升级成功；5=升级失败）"},
                               {.Name = "network", .Memo = "网络"},
                               {.Name = "t", .Required = true, .Memo = "访问令牌"},
                           });
  restle::Register(api, tables);
}

}  // namespace trov
