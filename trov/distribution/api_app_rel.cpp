// "/api/ui/app/rel": the releases of an app product; GET lists the 10 highest versions (and
// drops the rows of the others), POST registers an uploaded package, DELETE removes a version
// that is not published.
#include "trov/distribution/apis.h"
#include "trov/distribution/apps.h"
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

namespace trov {
namespace {

// How many versions of a product the listing keeps.
constexpr std::size_t kKeptReleases = 10;

// Answers the versions of a product, highest first, and deletes the rows beyond the kept ones on
// the way, so this read also writes.
void list(const std::string& prod) {
  boost::json::array out;
  const rowkit::Records rows = rowkit::FetchRows(db->Query(
      "SELECT r.prod,r.rev,r.src,r.memo,r.created,IFNULL(c.name,'') AS user FROM rel_sw r"
      " LEFT JOIN client c ON c.ident=r.creator WHERE r.prod=? ORDER BY r.rev DESC",
      prod));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const rowkit::Record& row = rows[i];
    // The descending order makes the index decide: with versions 12 to 1, indexes 10 and 11 are
    // versions 2 and 1. Only rows are dropped here, not package files.
    if (i >= kKeptReleases) {
      try {
        db->Exec("DELETE FROM rel_sw WHERE prod=? AND rev=?", row.Str("prod"), row.Int("rev"));
      } catch (const std::exception&) {
        // Dropping a surplus row is housekeeping; the listing stands without it.
      }
      continue;
    }
    out.push_back(platform::json::sortedObject({{"rev", row.Str("rev")},
                                                {"memo", row.Str("memo")},
                                                {"user", row.Str("user")},
                                                {"url", appDownload(row.Str("prod"), row.Str("src"))},
                                                {"created", kestlib::unixMillis(row.Time("created"))}}));
  }
  kestlib::Emit(200, std::move(out), "OK");
}

// Registers an uploaded package as a version of its product. Product, file name, upload and
// account are checked in this order, and the row is written last.
void release(const kestlib::Call& call) {
  const auto& args = call.args;
  const std::string requested = args.String("prod");
  std::string code;
  // `code` receives the spelling stored in the database, which may differ from the request
  // ("KESTX" finds "kestx"). File names and rows below use the stored one.
  if (!rowkit::Scan(db->QueryRow("SELECT prod FROM def_sw WHERE prod=?", requested), code)) {
    kestlib::Emit(400, nullptr, fmt::format("产品码'{}'未定义", requested));
  }
  // Folders in the given name are dropped: "x/y/kestx_12.1.0.apk" becomes "kestx_12.1.0.apk".
  const std::string name = baseName(args.String("file"));
  // A name that is no plain file name never meets the store's folders.
  const auto rev = kestlib::isPlainFileName(name) ? packageVersion(code, name) : std::nullopt;
  // One answer for two causes: a name that is not plain, or one from which no version of this
  // product can be read.
  if (!rev) kestlib::Emit(400, nullptr, fmt::format("'{}'不是合法的文件名", name));
  if (!packageUploaded(code, name)) kestlib::Emit(400, nullptr, fmt::format("'{}'未上传到服务器", name));
  const std::uint64_t login = call.caller.login();
  UserInfo user = GetUser(login, *db);
  if (user.ident.empty()) kestlib::Emit(403, nullptr, fmt::format("'{}'账号不存在", login));
  // A memo that is present but empty still counts as given and overwrites the stored one. For an
  // existing version only the memo is assigned; source and creator stay.
  if (args.Has("memo")) {
    const std::string memo = args.String("memo");
    db->Exec("INSERT INTO rel_sw (prod,rev,src,creator,memo) VALUES (?,?,?,?,?) ON DUPLICATE KEY UPDATE memo=?", code,
             *rev, name, user.ident, memo, memo);
  } else {
    // Without a memo an existing row just gets a new `updated` time and keeps its memo, source and
    // creator.
    db->Exec("INSERT INTO rel_sw (prod,rev,src,creator) VALUES (?,?,?,?)"
             " ON DUPLICATE KEY UPDATE updated=CURRENT_TIMESTAMP(3)",
             code, *rev, name, user.ident);
  }
  kestlib::Emit(200, nullptr, "OK");
}

// Refuses a version with any publication, then deletes its row and after that its package files.
void remove(const restle::Result& args) {
  const std::string requested = args.String("prod");
  const std::int64_t rev = args.Integer("rev");
  std::int64_t one = 0;
  if (rowkit::Scan(db->QueryRow("SELECT 1 FROM pub_sw WHERE prod=? AND rev=? LIMIT 1", requested, rev), one)) {
    kestlib::Emit(403, nullptr, "该产品版本仍处于发布状态，请先删除发布");
  }
  const std::int64_t n = db->Exec("DELETE FROM rel_sw WHERE prod=? AND rev=?", requested, rev).RowsAffected();
  // Starts as the requested spelling and is replaced by the stored one where the product is
  // defined, since the package folder bears the stored code.
  std::string code = requested;
  rowkit::Scan(db->QueryRow("SELECT prod FROM def_sw WHERE prod=?", requested), code);
  // Runs even when no row was deleted, so packages left behind by a dropped row can be removed as
  // well.
  deletePackage(code, rev);
  kestlib::Emit(200, nullptr, fmt::format("删除{}个版本", n));
}

}  // namespace

// Sends a request to the function for its method. Each of them answers by raising, which keeps a
// GET or POST from running on into `remove`.
class apiAppRelease final : public kestlib::API {
 public:
  apiAppRelease() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const std::string& method = call.r.method;
    if (method != "GET" && method != "POST" && method != "DELETE") methodNotAllowed();
    // Needed for GET too, unlike the listing of publications, but tested after the method: an
    // unknown method gets 405 whatever the caller's rights.
    requireRight(call.caller, "/edition/app", "您无权管理APP版本");
    if (method == "GET") list(call.args.String("prod"));
    if (method == "POST") release(call);
    remove(call.args);
  }
};

// `file` is required only for POST and `rev` only for DELETE: a registration reads its version
// from the file name, while a removal has no file to read it from.
void initApiAppRelease(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiAppRelease>();
  api->Init("/api/ui/app/rel", {
                                   {.Memo = "APP产品版本管理"},
                                   {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                   {.Name = "prod", .Required = true, .Memo = "产品码"},
                                   {.Name = "file", .Required = true, .Methods = "POST", .Memo = "上传文件名"},
                                   {.Name = "rev", .Type = "int", .Required = true, .Methods = "DELETE", .Memo = "版本号"},
                                   {.Name = "memo", .Methods = "POST", .Memo = "发布注记"},
                                   {.Name = "help", .Type = "bool"},
                               });
  restle::Register(api, tables);
}

}  // namespace trov
