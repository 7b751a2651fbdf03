// "/api/ui/pub/fw": firmware publications; GET lists them, shows one or its devices waiting for
// release, POST publishes a version to the devices of one network (named serials) or of several
// networks (the devices their schedulers report).
#include "trov/distribution/apis.h"
#include "trov/distribution/firmware.h"
#include "trov/distribution/fwpub.h"

#include "trov/access/user.h"
#include "trov/log.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/conf.h"
#include "kestlib/reply.h"
#include "platform/json/tree.h"
#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <map>
#include <set>

namespace trov {
namespace {

using Titles = std::map<std::string, std::string>;

// Only valid assignments are read, and emplace keeps the first title if a name occurs twice. The
// map is built once per GET request and passed to whichever view answers it.
Titles networkTitles() {
  Titles titles;
  for (const auto& row : rowkit::FetchRows(db->Query("SELECT name,title FROM net_assign WHERE valid=1"))) {
    titles.emplace(row.Str("name"), row.Str("title"));
  }
  return titles;
}

// A publication outlives its network's assignment, so a name without a valid row yields an empty
// title and the publication is still shown.
std::string titleOf(const Titles& titles, const std::string& name) {
  auto it = titles.find(name);
  return it == titles.end() ? "" : it->second;
}

// `text` without leading and trailing commas, split at each comma; nothing when nothing remains.
std::vector<std::string> commaList(const std::string& text) {
  // For ",a,,b," the outer commas go first, leaving "a,,b", which splits into "a", "" and "b": an
  // empty piece between two inner commas is kept. A text of commas only returns an empty list,
  // which the callers treat as nothing chosen.
  std::size_t first = text.find_first_not_of(',');
  if (first == std::string::npos) return {};
  std::string trimmed = text.substr(first, text.find_last_not_of(',') - first + 1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = trimmed.find(',', start);
    parts.push_back(trimmed.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The join of the list and the detail: publications with their OTA release and creator.
constexpr const char* kJoin =
    " FROM pub_fw p LEFT JOIN rel_fw r ON r.id=p.rel_id AND r.vtype=0 LEFT JOIN client c ON c.ident=p.creator";

// The conditions in q.where and the values in q.values must grow together and in the same order,
// since placeholders are matched by position. Each condition starts with " AND", which is why the
// statements below open with "WHERE 1=1".
void list(const restle::Result& args, const Titles& titles) {
  PubFwQuery q = getQryConditionsPubFw(args);
  if (args.Has("netname")) {
    std::vector<rowkit::Value> names;
    for (const auto& row : rowkit::FetchRows(
             db->Query("SELECT name FROM net_assign WHERE title LIKE ?", "%" + args.String("netname") + "%"))) {
      names.emplace_back(row.Str("name"));
    }
    if (!names.empty()) {
      // The filter is applied to the publication's network name, so the title fragment is first
      // resolved to names; each name adds one placeholder and one value.
      q.where += " AND p.netid IN (" + rowkit::placeholderList(names.size()) + ")";
      q.values.insert(q.values.end(), names.begin(), names.end());
    }
  }
  std::int64_t total = 0;
  // The total ignores paging, so it runs on q.values before limit and offset are added. DISTINCT
  // counts a publication once even if a join returns it several times.
  rowkit::Scan(db->QueryRow(std::string("SELECT COUNT(DISTINCT p.id)") + kJoin + " WHERE 1=1" + q.where, q.values), total);
  // Limit and offset go last in a copy, because their placeholders stand at the end of the list
  // statement.
  std::vector<rowkit::Value> values = q.values;
  values.emplace_back(q.limit);
  values.emplace_back(q.offset);
  std::string counts;
  // One subquery per status gives the columns s0 to s5 without multiplying the publication rows by
  // their devices. The status is a loop number written into the text, so it takes no placeholder
  // and the value order stays intact.
  for (int status = 0; status <= 5; ++status) {
    counts += fmt::format(",(SELECT COUNT(*) FROM pub_fw_device d WHERE d.pub_id=p.id AND d.status={}) AS s{}", status, status);
  }
  boost::json::array items;
  // The id breaks ties between publications created at the same moment, so rows do not change
  // places between pages.
  for (const auto& row : rowkit::FetchRows(db->Query(
           std::string("SELECT p.id,p.netid,p.hw_type,p.memo,p.created,r.rev,r.prod,c.name,c.login") + counts + kJoin +
               " WHERE 1=1" + q.where + " ORDER BY p.created DESC,p.id DESC LIMIT ? OFFSET ?",
           values))) {
    items.push_back(platform::json::sortedObject({
        {"pub_id", row.Str("id")},
        {"netname", titleOf(titles, row.Str("netid"))},
        {"hw_type", hwCaption(row.Str("hw_type"))},
        {"rev", versionLabel(row.Str("rev"), row.Str("prod"))},
        {"user", row.Str("login")},
        {"c_user", row.Str("name")},
        {"wait_issue", row.Str("s0")},
        {"wait_upgrade", row.Str("s1")},
        {"be_upgrade", row.Str("s2")},
        {"upgrading_upgrade", row.Str("s3")},
        {"already_upgrade", row.Str("s4")},
        {"fail_upgrade", row.Str("s5")},
        {"memo", row.Str("memo")},
        {"created", kestlib::unixMillis(row.Time("created"))},
    }));
  }
  kestlib::Emit(200, boost::json::object{{"list", std::move(items)}, {"total", total}}, "OK");
}

// An unknown id is answered with null data and code 200. The left joins still find a publication
// whose release is not an OTA one or whose creator has no account row.
void detail(std::int64_t id, const Titles& titles) {
  const rowkit::Records rows = rowkit::FetchRows(db->Query(
      std::string("SELECT p.netid,p.hw_type,p.memo,p.created,r.rev,r.prod,c.name,c.login") + kJoin + " WHERE p.id=?", id));
  // The code relies on Emit ending the request here: going on would take the front of an empty
  // result.
  if (rows.empty()) kestlib::Emit(200, nullptr, "OK");
  const rowkit::Record& pub = rows.front();
  const std::string label = versionLabel(pub.Str("rev"), pub.Str("prod"));
  // Read as rows: a concatenation in the database would be cut at its length limit.
  std::map<std::int64_t, boost::json::array> labels;
  for (const auto& device :
       rowkit::FetchRows(db->Query("SELECT serial,status FROM pub_fw_device WHERE pub_id=? ORDER BY id", id))) {
    // Serial "X1" becomes "X1(<label>)" in the array of its status, and ORDER BY id keeps the
    // insertion order within each array.
    labels[device.Int("status")].push_back(boost::json::string(fmt::format("{}({})", device.Str("serial"), label)));
  }
  // Indexing the map creates an empty array for a status no device has, so every label key is
  // present in the reply.
  kestlib::Emit(200,
                platform::json::sortedObject({
                    {"netname", titleOf(titles, pub.Str("netid"))},
                    {"hw_type", hwCaption(pub.Str("hw_type"))},
                    {"rev", label},
                    {"user", pub.Str("login")},
                    {"c_user", pub.Str("name")},
                    {"memo", pub.Str("memo")},
                    {"created", kestlib::unixMillis(pub.Time("created"))},
                    {"wait_issue_label", std::move(labels[0])},
                    {"wait_upgrade_label", std::move(labels[1])},
                    {"upgrading_upgrade_label", std::move(labels[3])},
                    {"already_upgrade_label", std::move(labels[4])},
                    {"fail_upgrade_label", std::move(labels[5])},
                }),
                "OK");
}

// Unlike the detail, this view uses an inner join, so a publication without an OTA release is an
// error here and not a null reply.
void upgradeView(std::int64_t id, const Titles& titles) {
  const rowkit::Records rows = rowkit::FetchRows(
      db->Query("SELECT p.netid,r.rev,r.prod FROM pub_fw p JOIN rel_fw r ON r.id=p.rel_id AND r.vtype=0 WHERE p.id=?", id));
  if (rows.empty()) throw platform::stack::TracedError(fmt::format("publication {} or its OTA release not found", id));
  const std::string label = versionLabel(rows[0].Str("rev"), rows[0].Str("prod"));
  boost::json::array devices;
  // Only devices in status 1 or 2 are offered; each carries its row id, so that one device can be
  // named without its serial.
  for (const auto& device :
       rowkit::FetchRows(db->Query("SELECT id,serial,status FROM pub_fw_device WHERE pub_id=? AND status IN (1,2)", id))) {
    devices.push_back({{"pub_device_id", device.Int("id")},
                       {"status", device.Int("status")},
                       {"title", fmt::format("{}({})", device.Str("serial"), label)}});
  }
  kestlib::Emit(200,
                boost::json::object{{"list", std::move(devices)},
                                    {"netname", titleOf(titles, rows[0].Str("netid"))},
                                    {"pub_id", id},
                                    {"rev", label}},
                "OK");
}

// The `pub_fw` row of one network with its device rows (one statement), on `tx`.
void insertPublication(rowkit::Tx& tx, const rowkit::Record& base, const std::string& network,
                       const std::vector<std::string>& serials) {
  // The base record is shared by all networks of one request, so the network name is set on a
  // copy.
  rowkit::Record row = base;
  row["netid"] = network;
  const std::int64_t id = rowkit::InsertRow(tx, "pub_fw", row);
  // A network whose scheduler reported no device still gets its publication row; without this
  // return the statement would end after VALUES and fail.
  if (serials.empty()) return;
  std::string sql = "INSERT INTO pub_fw_device (pub_id,serial,status) VALUES ";
  std::vector<rowkit::Value> values;
  for (const auto& serial : serials) {
    // `values` is empty only for the first serial, so it decides where the comma goes. Two serials
    // give "(?,?,0),(?,?,0)" with four values, and each device starts in status 0.
    sql += values.empty() ? "(?,?,0)" : ",(?,?,0)";
    values.emplace_back(id);
    values.emplace_back(serial);
  }
  tx.Exec(sql, values);
}

// Every path ends in Emit, and the checks depend on that: each refusal stops the request before
// anything is written.
void publish(const kestlib::Call& call) {
  const auto& args = call.args;
  const std::string hwType = args.String("hw_type");
  if (hwType.empty()) kestlib::Emit(400, nullptr, "设备类型不能为空");
  const std::uint64_t login = call.caller.login();
  // The publication stores the account's ident and not its login, because the list and the detail
  // join the creator on ident. A caller without an account row therefore cannot publish.
  UserInfo user = GetUser(login, *db);
  if (user.ident.empty()) kestlib::Emit(403, nullptr, fmt::format("'{}'账号不存在", login));
  rowkit::Record base{{"rel_id", args.Integer("rel_id")}, {"hw_type", hwType}, {"creator", user.ident}};
  if (args.Has("memo")) base["memo"] = args.String("memo");

  // Any value other than "single" takes the path for several networks further down.
  if (args.String("pub_status") == "single") {
    const std::string network = args.String("netid");
    if (network.empty()) kestlib::Emit(400, nullptr, "选择网络不能为空");
    // Held from the pending check to the commit: two publications at once would both pass it.
    auto held = publishLocks().lock({publishKey(hwType, network)});
    // True means the network may receive a publication. The single path refuses a busy network
    // with 403, while the path for several networks skips it.
    if (!checkNetPpgrade(*db, hwType, network)) {
      kestlib::Emit(403, nullptr, "当前网络存在设备上一次升级未完成,不能在发布升级");
    }
    // The devices come from the request here, and no scheduler is asked.
    const std::vector<std::string> serials = commaList(args.String("serial"));
    if (serials.empty()) kestlib::Emit(400, nullptr, "选择网络不能为空");
    // One transaction covers the publication and its devices, so a failed device insert leaves no
    // publication without them.
    rowkit::RunTx(*db, [&](rowkit::Tx& tx) { insertPublication(tx, base, network, serials); });
    logger("{{uid}}单网络发布版本", "uid", login);
    // This ends the single path; running on would publish a second time through the code below.
    kestlib::Emit(200, nullptr, "OK");
  }

  const std::vector<std::string> networks = commaList(args.String("netid"));
  if (networks.empty()) kestlib::Emit(400, nullptr, "选择网络不能为空");
  // Every scheduler is asked before anything is written, so that no transaction waits on one.
  std::vector<std::vector<std::string>> serials;
  std::vector<std::string> keys;
  for (const auto& network : networks) {
    // The set only detects repeats and the vector keeps the order reported: A, B, A becomes A, B.
    // Each pass adds exactly one entry to `serials` and one to `keys`, so index i means the same
    // network in `networks`, `serials` and `open`.
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto& device : getSerialInfo(network, hwType, "")) {
      const std::string& serial = device.at("serial");
      if (seen.insert(serial).second) distinct.push_back(serial);
    }
    serials.push_back(std::move(distinct));
    keys.push_back(publishKey(hwType, network));
  }
  // All keys are locked in one call, and only after the schedulers have answered, so a slow
  // scheduler does not hold up other publications. The pending checks have to follow the lock, or
  // their result could be out of date by the time of the insert.
  auto held = publishLocks().lock(keys);
  std::vector<bool> open;
  for (const auto& network : networks) open.push_back(checkNetPpgrade(*db, hwType, network));
  // All open networks share one transaction, so an error on one undoes the others. With open =
  // {true, false, true} the first and third are published, the second is skipped, and the reply is
  // still 200 without naming it.
  rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
    for (std::size_t i = 0; i < networks.size(); ++i) {
      if (open[i]) insertPublication(tx, base, networks[i], serials[i]);
    }
  });
  logger("{{uid}}发布版本", "uid", login);
  kestlib::Emit(200, nullptr, "OK");
}

}  // namespace

class apiPubFw final : public kestlib::API {
 public:
  apiPubFw() : API({.C = true, .T = true}) {}

 private:
  // The method is tested before the rights, so an unsupported one is refused in the same way for
  // every caller. The rights test precedes all database work of the views and of publish().
  void work(kestlib::Call& call) override {
    const std::string& method = call.r.method;
    if (method != "GET" && method != "POST" && method != "DELETE") methodNotAllowed();
    requireRight(call.caller, "/release", "您无权发布版本");
    if (method == "DELETE") kestlib::Emit(200, nullptr, "");
    // publish() ends the request itself, so only GET goes on to load the titles.
    if (method == "POST") publish(call);
    const Titles titles = networkTitles();
    if (call.args.Has("pub_id")) {
      // Any non-empty "upgrade" selects this view, which either replies or throws, so detail()
      // runs only when it was not asked for.
      if (!call.args.String("upgrade").empty()) upgradeView(call.args.Integer("pub_id"), titles);
      detail(call.args.Integer("pub_id"), titles);
    }
    list(call.args, titles);
  }
};

void initApiPubFw(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiPubFw>();
  // Methods limits a parameter to the requests that use it: rel_id, pub_status and netid are
  // required for POST, and a GET can do without them. Path and parameters are set here before the
  // object is handed to Register.
  api->Init("/api/ui/pub/fw", {
                                  {.Memo = "查询、分配或删除硬件发布列表"},
                                  {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                  {.Name = "pub_id", .Type = "int", .Methods = "GET", .Memo = "发布版本记录id"},
                                  {.Name = "netname", .Methods = "GET", .Memo = "网络名称模糊"},
                                  {.Name = "hw_type", .Methods = "POST,GET", .Memo = "设备类型"},
                                  {.Name = "rev", .Methods = "GET", .Memo = "硬件版本"},
                                  {.Name = "rel_id", .Type = "int", .Required = true, .Methods = "POST", .Memo = "硬件版本记录id"},
                                  {.Name = "pub_status", .Required = true, .Methods = "POST", .Memo = "发布类型"},
                                  {.Name = "netid", .Required = true, .Methods = "POST", .Memo = "网络路线"},
                                  {.Name = "serial", .Methods = "POST", .Memo = "设备序列"},
                                  {.Name = "upgrade", .Methods = "GET", .Memo = "升级专用字段"},
                                  {.Name = "memo", .Methods = "POST", .Memo = "注记"},
                                  kestlib::pageParam(),
                                  kestlib::limitParam(),
                                  {.Name = "help", .Type = "bool"},
                              });
  restle::Register(api, tables);
}

}  // namespace trov
