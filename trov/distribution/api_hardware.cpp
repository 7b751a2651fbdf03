// "/api/ui/hardware": the firmware version registry; GET lists or shows versions, POST registers
// a version from an uploaded file or sets a release note, DELETE removes an unpublished version.
#include "trov/distribution/apis.h"
#include "trov/distribution/firmware.h"
#include "trov/distribution/process.h"

#include "trov/access/user.h"
#include "trov/conf.h"
#include "trov/log.h"
#include "trov/store.h"
#include "trov/upload_store.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/conf.h"
#include "kestlib/named_locks.h"
#include "kestlib/reply.h"
#include "platform/json/tree.h"
#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace trov {
namespace {

namespace fs = std::filesystem;

// The common start of both reads: the version with its creator's name.
constexpr const char* kSelect =
    "SELECT r.id,r.prod,r.rev,r.src,r.memo,r.vtype,IFNULL(c.name,'') AS c_user,r.created"
    " FROM rel_fw r LEFT JOIN client c ON c.ident=r.creator";

// Keeps the rel_fw registry, where a row is one version of a firmware kind. work() picks a branch
// by the HTTP method and by whether rel_id was sent; the branches end in kestlib::Emit, which does
// not return, so none runs on into the next. Both reads build their common fields with version()
// and then add their own vtype. Registering holds a lock for the version while it looks for the
// row, stores the file and inserts the row, in that order, so a failed file step leaves no row.
boost::json::object version(const rowkit::Record& row) {
  return {{"id", row.Int("id")},
          {"prod", fwKind(row.Str("prod"))},
          {"rev", row.Str("rev")},
          {"memo", row.Str("memo")},
          {"c_user", row.Str("c_user")},
          {"created", kestlib::unixMillis(row.Time("created"))}};
}

// A failing query is answered like a missing row: rows is cleared and the same 400 goes out. The
// vtype is added as its stored text, such as "0", where list() gives a label such as "OTA".
void detail(std::int64_t id) {
  rowkit::Records rows;
  try {
    rows = rowkit::FetchRows(db->Query(std::string(kSelect) + " WHERE r.id=?", id));
  } catch (const std::exception&) {
    rows.clear();
  }
  // Emit leaves the function here, so rows.front() below is reached only when there is a row.
  if (rows.empty()) kestlib::Emit(400, nullptr, "无详情信息");
  boost::json::object out = version(rows.front());
  out["vtype"] = rows.front().Str("vtype");
  kestlib::Emit(200, platform::json::sortedObject(std::move(out)), "OK");
}

// Clauses and values grow in step, one "?" for each value and in the same order, because they are
// bound by position. A new filter must push both. The count and the page query share them.
void list(const restle::Result& args) {
  std::vector<std::string> where;
  std::vector<rowkit::Value> values;
  // Equality filters compare with LIKE when their value holds a "%".
  auto equal = [&](const char* column, const std::string& value) {
    where.push_back(fmt::format("{} {} ?", column, value.find('%') == std::string::npos ? "=" : "LIKE"));
    values.emplace_back(value);
  };
  const std::string stype = args.String("stype");
  // A prefix match: rev "1." finds "1.0" and "1.1".
  if (std::string rev = args.String("rev"); !rev.empty()) {
    where.push_back("r.rev LIKE ?");
    values.emplace_back(rev + "%");
  }
  if (std::string prod = args.String("prod"); !prod.empty()) {
    std::transform(prod.begin(), prod.end(), prod.begin(), [](unsigned char c) { return std::tolower(c); });
    // The column holds type and kind together, so with stype "station" the filter "PTT" becomes =
    // "station.ptt" and "p%" becomes LIKE "station.p%".
    equal("r.prod", stype + "." + prod);
  }
  if (std::string user = args.String("user"); !user.empty()) equal("c.login", user);
  where.push_back("r.prod LIKE ?");
  // Added without a condition, so there is at least one clause and a request is confined to its
  // device type.
  values.emplace_back(stype + "%");
  std::string conditions;
  // The first clause finds the string empty and gets WHERE, later ones get AND: a prod filter
  // gives " WHERE r.prod = ? AND r.prod LIKE ?".
  for (const auto& w : where) conditions += (conditions.empty() ? " WHERE " : " AND ") + w;

  std::int64_t total = 0;
  // Counted before the two paging values are appended, since this query has placeholders for the
  // filters only. The total therefore covers all pages: 3 versions with limit 2 and page 2 give
  // total 3 and one item.
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM rel_fw r LEFT JOIN client c ON c.ident=r.creator" + conditions, values),
               total);
  const std::int64_t limit = args.Integer("limit");
  values.emplace_back(limit);
  // Must follow the limit, matching "LIMIT ? OFFSET ?".
  values.emplace_back(kestlib::pageOffset(limit, args.Integer("page")));
  boost::json::array items;
  for (const auto& row : rowkit::FetchRows(
           db->Query(std::string(kSelect) + conditions + " ORDER BY r.created DESC LIMIT ? OFFSET ?", values))) {
    boost::json::object item = version(row);
    // The link needs the full stored prod, not the shortened one in the reply: vtype 0,
    // "station.rom" and "rom_1.2" give a path ending in fw/station/rom/rom_1.2.
    item["download"] = fwDownload(row.Int("vtype"), row.Str("prod"), row.Str("src"));
    item["vtype"] = vtypeLabel(row.Int("vtype"));
    items.push_back(platform::json::sortedObject(std::move(item)));
  }
  kestlib::Emit(200, boost::json::object{{"list", std::move(items)}, {"total", total}}, "OK");
}

// Registrations of one version take turns from their check for the row to their commit: the
// second one then finds the first one's row and is refused before its package replaces the files
// just registered. The names are folded as the table's collation folds them (ASCII letters).
kestlib::NamedLocks::Held versionTurn(const std::string& prod, const std::string& rev, std::int64_t vtype) {
  // Created once, at the first call, and never destroyed, so a thread that still holds a turn at
  // process exit does not lose the locks under it.
  static auto* turns = new kestlib::NamedLocks();
  // The line breaks keep the three parts apart, and vtype is one of them, so the same file name
  // under another version type does not wait.
  std::string name = fmt::format("{}\n{}\n{}", prod, rev, vtype);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return turns->lock({std::move(name)});
}

[[noreturn]] void refuseDuplicate(const std::string& stored) {
  kestlib::Emit(400, nullptr, fmt::format("当前版本已存在,不能重复上传版本:{}", stored));
}

// A request refused before the file step, for instance as a duplicate, leaves the upload as it
// was, so it can still be registered under another vtype.
void registerVersion(const kestlib::Call& call) {
  const auto& args = call.args;
  // Only the last part of the path counts: "some/folder/rom_1.2.zip" becomes "rom_1.2.zip".
  const std::string file = baseName(args.String("file"));
  const std::string stype = args.String("stype");
  if (stype != "station" && stype != "camera") {
    kestlib::Emit(400, nullptr, fmt::format("'{}' 只支持基站(station)和红外相机(camera)", stype));
  }
  // Presence is tested separately because 0 is a meaningful type (OTA) and must not stand in for a
  // forgotten argument.
  if (!args.Has("vtype")) kestlib::Emit(400, nullptr, "缺少参数vtype");
  const std::int64_t vtype = args.Integer("vtype");
  // The ending is dropped for vtype 0 only: "rom_1.2.zip" is stored as "rom_1.2", while other
  // types keep the name in full.
  const std::string stored = vtype == 0 && file.ends_with(".zip") ? file.substr(0, file.size() - 4) : file;
  // Without an underscore find() gives npos, so the whole name becomes the kind and rev stays
  // empty.
  const std::string kind = stored.substr(0, stored.find('_'));
  std::string rev;
  if (std::size_t first = stored.find('_'); first != std::string::npos) {
    std::size_t second = stored.find('_', first + 1);
    // The version runs from the first underscore to the second or to the end: "rom_1.2" and
    // "rom_1.2_x" both give "1.2".
    rev = stored.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  const std::string prod = fmt::format("{}.{}", stype, kind);
  // Taken before the duplicate check and held in a local until the function is left, by a reply or
  // an exception, so the check still holds at the insert.
  auto turn = versionTurn(prod, rev, vtype);
  std::int64_t one = 0;
  if (rowkit::Scan(db->QueryRow("SELECT 1 FROM rel_fw WHERE prod=? AND rev=? AND vtype=?", prod, rev, vtype), one)) {
    refuseDuplicate(stored);
  }

  if (vtype == 0) {
    try {
      // A negative configured limit is raised to 0 before the cast, because -1 as an unsigned
      // 64-bit number would be enormous. The multiplication is then done unsigned.
      ProcessUpload(uploadStorePath(file), uploadStorePath({"fw", stype}),
                    static_cast<std::uint64_t>(std::max<std::int64_t>(cfg.Upload.Limit, 0)) * 16);
    } catch (const std::exception&) {
      // An upload that does not exist and a package that cannot be processed both end in this one
      // message.
      kestlib::Emit(400, nullptr, fmt::format("'{}'未上传到服务器,文件格式有误", file));
    }
  } else {
    // The name has to fit the pattern before it is used in a path, so this check stays ahead of
    // the lookup in the store.
    if (!re2::RE2::FullMatch(file, upgradePackagePattern())) {
      kestlib::Emit(400, nullptr, fmt::format("'{}'无效的升级文件", file));
    }
    if (!inUploadStore(file)) kestlib::Emit(400, nullptr, fmt::format("'{}'未上传到服务器", file));
    // The type number is part of the top folder: vtype 2 puts "ruod_2.0" of a camera at
    // fw2/camera/ruod/ruod_2.0.
    const std::string versions = fmt::format("fw{}", vtype);
    const std::string folder = uploadStorePath({versions, stype, kind});
    std::error_code ec;
    fs::create_directories(folder, ec);  // mode 0777 less the umask; an existing folder keeps its mode
    // Only ec tells of a failure; create_directories also returns false when the folder was
    // already there.
    if (ec) throw platform::stack::TracedError(fmt::format("mkdir {}: {}", storeNamed(folder), ec.message()));
    try {
      // The upload is still at the store's top level after this call, whatever the name suggests;
      // the registry test checks for it.
      MoveFile(uploadStorePath(file), uploadStorePath({versions, stype, kind, file}));
    } catch (const std::exception&) {
      raiseStoreNamed(std::current_exception());
    }
  }

  const std::uint64_t login = call.caller.login();
  UserInfo user = GetUser(login, *db);
  // The system token passes the rights test but has no account, and the row needs an ident as its
  // creator, so it is refused here.
  if (user.ident.empty()) kestlib::Emit(403, nullptr, fmt::format("'{}'账号不存在", login));
  try {
    rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
      rowkit::InsertRow(tx, "rel_fw",
                        {{"prod", prod}, {"rev", rev}, {"src", stored}, {"creator", user.ident}, {"vtype", vtype},
                         {"memo", args.String("memo")}});
    });
  } catch (const rowkit::DbError& e) {
    // Another process, or a name folded otherwise than above, registered it meanwhile.
    if (e.number() == rowkit::ErDupEntry) refuseDuplicate(stored);
    // Other database errors go on to the caller, so that only a duplicate key is reported as an
    // existing version.
    throw;
  }
  debugger("版本硬件新增 版本:'{{rev}}', 固件类型:'{{prod}}',版本类型:'{{vtype}}'", "rev", rev, "prod", prod, "vtype", vtype);
  kestlib::Emit(200, nullptr, "OK");
}

// A version with a pub_fw row is refused. Otherwise its row and its rel_fw_bom rows go in one
// transaction, so a failure halfway leaves both. An id without a row is answered "ok" as well.
void deleteVersion(const restle::Result& args) {
  if (!args.Has("rel_id")) kestlib::Emit(400, nullptr, "缺少必要参数");
  const std::int64_t id = args.Integer("rel_id");
  std::int64_t one = 0;
  if (rowkit::Scan(db->QueryRow("SELECT 1 FROM pub_fw WHERE rel_id=? LIMIT 1", id), one)) {
    kestlib::Emit(400, nullptr, "抱歉当前版本已被设备关联,不能删除!");
  }
  rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
    tx.Exec("DELETE FROM rel_fw WHERE id=?", id);
    tx.Exec("DELETE FROM rel_fw_bom WHERE rel_id=?", id);
  });
  kestlib::Emit(200, nullptr, "ok");
}

}  // namespace

class apiHardWare final : public kestlib::API {
 public:
  apiHardWare() : API({.C = true, .T = true}) {}

 private:
  // The method is checked first, so a wrong one gets 405 whatever the caller's rights. GET is
  // answered before the rights test, which leaves reading open to callers who may not write.
  void work(kestlib::Call& call) override {
    const std::string& method = call.r.method;
    if (method != "GET" && method != "POST" && method != "DELETE") methodNotAllowed();
    if (method == "GET") {
      if (call.args.Has("rel_id")) detail(call.args.Integer("rel_id"));
      list(call.args);
    }
    requireRight(call.caller, "/edition/hardware", "您无权管理固件版本");
    if (method == "DELETE") deleteVersion(call.args);
    // With rel_id a POST only changes the release note; without it, it registers a version. The
    // number of updated rows is not looked at, so an unknown id is answered with 200.
    if (call.args.Has("rel_id")) {
      db->Exec("UPDATE rel_fw SET memo=? WHERE id=?", call.args.String("memo"), call.args.Integer("rel_id"));
      kestlib::Emit(200, nullptr, "OK");
    }
    registerVersion(call);
  }
};

void initApiHardWare(const restle::RouteTables& tables) {
  upgradePackagePattern();
  auto api = std::make_shared<apiHardWare>();
  // stype falls back to "station", so a GET without it lists station versions and a POST without
  // it registers one. memo is required of a POST, whether it registers or annotates.
  api->Init("/api/ui/hardware",
            {
                {.Memo = "查询、分配或删除硬件列表"},
                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                {.Name = "rel_id", .Type = "int", .Memo = "唯一固件id"},
                {.Name = "stype", .Default = std::string("station"), .Memo = "设备类型"},
                {.Name = "prod", .Methods = "GET", .Memo = "固件类型"},
                {.Name = "file", .Methods = "POST", .Memo = "上传文件名"},
                {.Name = "rev", .Methods = "GET", .Memo = "版本号"},
                {.Name = "user", .Memo = "用户号"},
                {.Name = "memo", .Required = true, .Methods = "POST", .Memo = "发布注记"},
                {.Name = "vtype", .Type = "int", .Memo = "版本类型"},
                kestlib::pageParam(),
                kestlib::limitParam(),
                {.Name = "help", .Type = "bool"},
            });
  restle::Register(api, tables);
}

}  // namespace trov
