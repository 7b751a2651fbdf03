// "/api/ui/app/pub": the publications of app releases; GET lists them (or, with `opts`, the
// released versions per product), POST publishes a release to every client, DELETE withdraws it.
#include "trov/distribution/apis.h"
#include "trov/distribution/firmware.h"

#include "trov/access/user.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/conf.h"
#include "kestlib/reply.h"
#include "platform/json/tree.h"
#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace trov {
namespace {

// Collects the released versions per product and answers with them. Emit raises the reply, so
// control does not come back to the caller.
void options() {
  // Product code → (name, versions).
  std::map<std::string, std::pair<std::string, std::vector<std::int64_t>>> products;
  // The inner join leaves out releases whose product has no definition row, as they would have no
  // name to show.
  for (const auto& row : rowkit::FetchRows(
           db->Query("SELECT d.name,r.prod,r.rev FROM rel_sw r JOIN def_sw d ON d.prod=r.prod"))) {
    auto& [name, revs] = products[row.Str("prod")];
    name = row.Str("name");
    revs.push_back(row.Int("rev"));
  }
  // Without any release the data is null, not an empty list.
  if (products.empty()) kestlib::Emit(200, nullptr, "OK");
  std::vector<boost::json::object> out;
  for (auto& [prod, entry] : products) {
    // Highest version first: 11, 12 becomes 12, 11.
    std::sort(entry.second.begin(), entry.second.end(), std::greater<>());
    out.push_back({{"name", entry.first}, {"prod", prod}, {"revs", boost::json::value_from(entry.second)}});
  }
  // The map delivers the products in the order of their codes, and the stable sort keeps that
  // order among equal names.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.at("name").as_string() < b.at("name").as_string(); });
  kestlib::Emit(200, boost::json::value_from(out), "OK");
}

void list(const restle::Result& args) {
  // The conditions and their values grow side by side, because the placeholders are bound by
  // position. Only fixed text enters `where`; what the request gave is bound.
  std::string where;
  std::vector<rowkit::Value> values;
  if (args.Has("prod")) {
    where += " AND p.prod=?";
    values.emplace_back(args.String("prod"));
  }
  if (args.Has("rev")) {
    where += " AND p.rev=?";
    values.emplace_back(args.Integer("rev"));
  }
  std::int64_t total = 0;
  // Counted before the limit and offset join `values`, since this statement has no placeholders
  // for them.
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM pub_sw p WHERE 1=1" + where, values), total);
  const std::int64_t limit = args.Integer("limit");
  values.emplace_back(limit);
  values.emplace_back(kestlib::pageOffset(limit, args.Integer("page")));
  boost::json::array items;
  // Left joins, so a publication whose creator or product has no row is still listed, just as the
  // count above includes it.
  for (const auto& row : rowkit::FetchRows(db->Query(
           "SELECT p.prod,p.rev,p.forced,p.memo,p.updated,c.name AS user,d.name FROM pub_sw p"
           " LEFT JOIN client c ON c.ident=p.creator LEFT JOIN def_sw d ON d.prod=p.prod WHERE 1=1" +
               where + " ORDER BY p.updated DESC LIMIT ? OFFSET ?",
           values))) {
    items.push_back(platform::json::sortedObject({{"name", row.Str("name")},
                                                  {"prod", row.Str("prod")},
                                                  {"rev", row.Int("rev")},
                                                  {"forced", row.Int("forced")},
                                                  {"memo", row.Str("memo")},
                                                  {"user", row.Str("user")},
                                                  {"updated", kestlib::unixMillis(row.Time("updated"))}}));
  }
  // `total` counts every match of the filters, not only the rows of this page.
  kestlib::Emit(200, boost::json::object{{"list", std::move(items)}, {"total", total}}, "OK");
}

bool released(const std::string& prod, std::int64_t rev) {
  std::int64_t one = 0;
  return rowkit::Scan(db->QueryRow("SELECT 1 FROM rel_sw WHERE prod=? AND rev=?", prod, rev), one);
}

// Publishes a release or changes its existing publication. The account and the release are checked
// before anything is written.
void publish(const kestlib::Call& call) {
  const auto& args = call.args;
  const std::string prod = args.String("prod");
  const std::int64_t rev = args.Integer("rev");
  UserInfo user = GetUser(call.caller.login(), *db);
  // A caller can pass the rights test and still have no account, as the system token does; the row
  // needs an account's ident as its creator.
  if (user.ident.empty()) kestlib::Emit(403, nullptr, "账号不存在");
  if (!released(prod, rev)) kestlib::Emit(400, nullptr, fmt::format("产品标识'{}'或版本号'{}'非法", prod, rev));
  std::string columns = "prod,rev,creator";
  std::string update = "creator=?";
  // `inserted` feeds the VALUES list and `updated` the update clause. The product and version
  // stand only in the first, because an update leaves them as they are.
  std::vector<rowkit::Value> inserted{prod, rev, user.ident};
  std::vector<rowkit::Value> updated{user.ident};
  // Adds a column to both halves of the statement. It is called only for parameters the request
  // carries, so publishing again without a memo keeps the stored one.
  auto carried = [&](const char* column, rowkit::Value value) {
    columns += std::string(",") + column;
    update += fmt::format(",{}=?", column);
    inserted.push_back(value);
    updated.push_back(std::move(value));
  };
  if (args.Has("forced")) carried("forced", std::int64_t{args.Bool("forced") ? 1 : 0});
  if (args.Has("memo")) carried("memo", args.String("memo"));
  // The statement takes one list, insert values first. With `forced` and `memo` given, 5 inserted
  // and 3 updated values make 8, and 8 - 3 gives the 5 placeholders of VALUES.
  inserted.insert(inserted.end(), updated.begin(), updated.end());
  db->Exec(fmt::format("INSERT INTO pub_sw ({}) VALUES ({}) ON DUPLICATE KEY UPDATE {}", columns,
                       rowkit::placeholderList(inserted.size() - updated.size()), update),
           inserted);
  kestlib::Emit(200, nullptr, "OK");
}

void withdraw(const restle::Result& args) {
  const std::string prod = args.String("prod");
  const std::int64_t rev = args.Integer("rev");
  if (!released(prod, rev)) kestlib::Emit(400, nullptr, fmt::format("产品标识({})或版本号({})非法", prod, rev));
  // The condition names no client, so the publications of this version for single clients go too.
  db->Exec("DELETE FROM pub_sw WHERE prod=? AND rev=?", prod, rev);
  kestlib::Emit(200, nullptr, "OK");
}

}  // namespace

// Sends a request to the function for its method. Each of them ends by raising its reply, and
// `work` depends on that: if `list` or `publish` returned, control would run on towards
// `withdraw`.
class apiAppPublish final : public kestlib::API {
 public:
  apiAppPublish() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const std::string& method = call.r.method;
    if (method == "GET") {
      if (call.args.Bool("opts")) options();
      list(call.args);
    }
    // Unknown methods are refused before the right is tested, and GET has been answered by then,
    // so listing does not need the release right.
    if (method != "POST" && method != "DELETE") methodNotAllowed();
    requireRight(call.caller, "/release", "您无权发布版本");
    if (method == "POST") publish(call);
    withdraw(call.args);
  }
};

void initApiAppPublish(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiAppPublish>();
  api->Init("/api/ui/app/pub", {
                                   {.Memo = "APP产品发布管理"},
                                   {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                   {.Name = "prod", .Memo = "产品码"},
                                   {.Name = "rev", .Type = "int", .Memo = "版本号"},
                                   {.Name = "opts", .Type = "bool", .Methods = "GET", .Memo = "获取APP与版本选项"},
                                   {.Name = "memo", .Methods = "POST", .Memo = "发布说明"},
                                   {.Name = "forced", .Type = "bool", .Methods = "POST", .Memo = "是否强制更新"},
                                   kestlib::pageParam(),
                                   kestlib::limitParam(),
                                   {.Name = "help", .Type = "bool"},
                               });
  restle::Register(api, tables);
}

}  // namespace trov
