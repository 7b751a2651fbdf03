// "/api/kestid": the KestID registry. GET lists the registrations of products that are in the
// inventory (parts while fitted, whole devices in stock or shipped); POST binds a KestID to a
// serial or BOM number, or registers a product and gives it the next free KestID of its type's
// configured ranges. Every POST that got as far as its log row leaves an operation-log row.
#include "trov/devices/apis.h"

#include "trov/conf.h"
#include "trov/devices/cache.h"
#include "trov/devices/decimal.h"
#include "trov/oplog.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/http.h"
#include "kestlib/modules.h"
#include "kestlib/prop.h"
#include "kestlib/reply.h"
#include "rowkit/errors.h"
#include "rowkit/rows.h"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace trov {
namespace {

// The largest number the `kestid` column holds.
constexpr std::int64_t kMaxKestID = 2147483647;

// Allocation runs one at a time, from the range query to the INSERT.
std::mutex allocationLock;

// Matches the database's duplicate-entry message and captures the value and the key name. The
// optional "kestid." prefix stays outside the capture, so a reply names 'serial', not
// 'kestid.serial'.
const RE2& duplicateKey() {
  static const RE2 pattern(R"(Duplicate entry '(\S+?)' for key '(?:kestid\.)?(\S+?)')");
  return pattern;
}

// The reply to a duplicate key, else nothing (the error is not one).
void answerDuplicate(const rowkit::DbError& e) {
  // Returns for other errors so that the caller's own rethrow passes them on. Emit leaves by
  // throwing an HttpReply, so after a duplicate that rethrow is not reached.
  if (e.number() != rowkit::ErDupEntry) return;
  std::string value, key;
  if (RE2::PartialMatch(e.message(), duplicateKey(), &value, &key)) {
    kestlib::Emit(409, nullptr, fmt::format("属性'{}'的值'{}'已被其他设备占用", key, value));
  }
  // Reached when the message has another form, such as a value with a space in it: still a
  // conflict, answered with the raw text.
  kestlib::Emit(409, nullptr, e.what());
}

// `text` trimmed, every "*" a "%".
std::string wildcards(std::string_view text) {
  std::string out(kestlib::trimWhiteSpace(text));
  std::replace(out.begin(), out.end(), '*', '%');
  return out;
}

// The "?" marks in `where`, read in order, must match `args` one for one, because both listing
// queries bind by position.
struct Conditions {
  std::vector<std::string> where;
  std::vector<rowkit::Value> args;
  std::int64_t limit = 10;
  std::int64_t offset = 0;
};

Conditions getQryConditions(const restle::Result& args) {
  Conditions c;
  for (const char* column : {"type", "kestid"}) {
    std::string value = wildcards(args.String(column));
    if (value.empty()) continue;
    // The column name comes from the fixed list above; the caller's text is only bound. "1*"
    // becomes k.kestid LIKE '1%' and finds 1 and 100, while plain "1" is compared with "=".
    c.where.push_back(fmt::format("k.{} {} ?", column, value.find('%') != std::string::npos ? "LIKE" : "="));
    c.args.emplace_back(value);
  }
  std::string serial = wildcards(args.String("serial"));
  if (!serial.empty()) {
    // A trailing wildcard searches the inventory for whole devices (kind 1), at most 100, and
    // turns each serial found into a KestID through the lookup. A wildcard only elsewhere in the
    // text takes the exact branches below.
    if (serial.ends_with('%')) {
      std::vector<std::int64_t> found;
      for (const auto& row : rowkit::FetchRows(db->Query(
               "SELECT i.serial FROM inventory i JOIN def_hw h ON h.prod=i.class WHERE h.kind=1 AND i.serial LIKE ? "
               "LIMIT 100",
               serial))) {
        // A device for which the lookup has no KestID is skipped.
        if (auto id = sn2KestID().Get(row.Str("serial"))) found.push_back(*id);
      }
      // IN () without marks is not valid SQL, and leaving the condition out would list everything,
      // so the empty case needs its own condition.
      if (found.empty()) {
        c.where.emplace_back("FALSE");  // no device matched: nothing is listed
      } else {
        std::string marks;
        for (std::int64_t id : found) {
          marks += marks.empty() ? "?" : ",?";
          c.args.emplace_back(id);
        }
        c.where.push_back("k.kestid IN (" + marks + ")");
      }
    } else if (auto id = sn2KestID().Get(serial)) {
      // The lookup also knows a device by its fitted part: for a station ST-1 holding part 100 it
      // gives 100, though the registration row carries the part's serial.
      c.where.emplace_back("k.kestid = ?");
      c.args.emplace_back(std::int64_t{*id});
    } else {
      // A serial unknown to the lookup is compared with the one stored in the registration.
      c.where.emplace_back("k.serial = ?");
      c.args.emplace_back(serial);
    }
  }
  c.limit = args.Integer("limit");
  c.offset = kestlib::pageOffset(c.limit, args.Integer("page"));
  return c;
}

// The count and the page share one FROM and WHERE, so `total` covers the matches of all pages. The
// type name's LEFT JOIN is added to the page query alone and keeps rows whose type has no def_hw
// row.
void list(const restle::Result& args) {
  Conditions c = getQryConditions(args);
  std::string base =
      " FROM kestid k JOIN inventory i ON i.serial=k.serial JOIN def_hw h ON h.prod=i.class";
  // The outer parentheses matter: the filters are appended with AND, which would otherwise bind to
  // the second half of the OR only and leave fitted parts unfiltered.
  std::string where = " WHERE ((h.kind=0 AND i.status=1) OR (h.kind<>0 AND i.status IN (0,2)))";
  for (const auto& condition : c.where) where += " AND " + condition;

  std::int64_t total = 0;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*)" + base + where, std::span<const rowkit::Value>(c.args)), total);
  // A copy with two more values, since LIMIT ? OFFSET ? stand last in the page query and the count
  // has no such marks.
  std::vector<rowkit::Value> pageArgs = c.args;
  pageArgs.emplace_back(c.limit);
  pageArgs.emplace_back(c.offset);
  // Only the registration's columns and the type's name: same-named inventory columns would
  // otherwise take their place in the row.
  rowkit::Records rows = rowkit::FetchRows(db->Query(
      "SELECT k.kestid,k.type,k.serial,k.bom,k.created,k.updated,t.name AS type_cn" + base +
          " LEFT JOIN def_hw t ON t.prod=k.type" + where + " ORDER BY k.updated DESC LIMIT ? OFFSET ?",
      std::span<const rowkit::Value>(pageArgs)));
  for (auto& row : rows) {
    std::int64_t kestID = row.Int("kestid");
    std::optional<std::string> serial;
    // The range is checked before the cast, which would otherwise wrap a larger number to a
    // different KestID.
    if (kestID > 0 && kestID <= 0xFFFFFFFF) serial = kestID2SN().Get(static_cast<std::uint32_t>(kestID));
    // The stored serial gives way to the lookup's answer, so a fitted part shows its device's
    // serial; no answer shows as an empty text.
    row["serial"] = rowkit::Value(serial.value_or(""));
  }
  kestlib::Emit(200, boost::json::object{{"list", boost::json::value_from(rows)}, {"total", total}}, "OK");
}

// The serial and BOM numbers a POST carries, upper-cased, by parameter name.
using Serials = std::map<std::string, std::string>;

// Returns only the parameters that were given, or ends with 400. Blanks are removed in `compact`
// just to recognise an empty value and doubled separators; the form is checked on the text as
// sent, so " CAM-1" is refused, not trimmed.
Serials checkedSerials(const restle::Result& args) {
  static const RE2 separators("[./-]{2,}");
  // Three to 64 characters with a letter or digit at both ends: "A-1" passes, "C1" is too short
  // and "-CAM1" starts wrongly.
  static const RE2 form("(?i)^[0-9A-Z][0-9A-Z./-]{1,62}[0-9A-Z]$");
  Serials kept;
  for (const char* name : {"serial", "bom"}) {
    std::string given = args.String(name);
    std::string compact;
    for (char ch : given) {
      // The cast keeps bytes above 127, as in UTF-8 text, from reaching isspace as negative
      // values, which is undefined behaviour.
      if (!std::isspace(static_cast<unsigned char>(ch))) compact += ch;
    }
    if (compact.empty() || compact == "<nil>") continue;
    if (RE2::PartialMatch(compact, separators) || !RE2::FullMatch(given, form)) {
      kestlib::Emit(400, nullptr, fmt::format("序列号'{}'非法：{}", name, given));
    }
    std::transform(given.begin(), given.end(), given.begin(), [](unsigned char ch) { return std::toupper(ch); });
    kept[name] = given;
  }
  return kept;
}

boost::json::object serialsJSON(const Serials& kept) {
  boost::json::object o;
  for (const auto& [name, value] : kept) o[name] = value;
  return o;
}

// Column names are taken from the keys of `kept`, which checkedSerials limits to "serial" and
// "bom", so no caller text enters the SQL. With both given the columns are kestid,type,bom,serial,
// in map order, and the values follow the same order.
void insertRegistration(rowkit::Tx& tx, std::int64_t kestID, const std::string& type, const Serials& kept) {
  std::string columns = "kestid,type", marks = "?,?";
  std::vector<rowkit::Value> values{rowkit::Value(kestID), rowkit::Value(type)};
  for (const auto& [name, value] : kept) {
    columns += "," + name;
    marks += ",?";
    values.emplace_back(value);
  }
  try {
    tx.Exec("INSERT INTO kestid (" + columns + ") VALUES (" + marks + ")", std::span<const rowkit::Value>(values));
  } catch (const rowkit::DbError& e) {
    answerDuplicate(e);
    throw;
  }
}

// Tries the type's ranges in configured order and takes the number after the highest one in use,
// so gaps are not refilled. It needs an open transaction, and the new row becomes visible to
// others only with the caller's commit.
std::uint32_t registerDevice(rowkit::Tx& tx, const std::string& type, const Serials& kept) {
  // Held until this function returns, which is before the commit; the locking read below covers
  // the time between the two.
  std::lock_guard lock(allocationLock);
  auto ranges = cfg.KestAlloc.find(type);
  if (ranges == cfg.KestAlloc.end()) kestlib::Emit(400, nullptr, fmt::format("设备类型'{}'未定义", type));
  std::int64_t number = 0;
  for (const KestRange& range : ranges->second) {
    // With a range of 2147483647 to 4294967295 this leaves exactly one number. A range that starts
    // above the column's limit becomes empty and is skipped.
    std::int64_t hi = std::min(range.hi, kMaxKestID);
    if (range.lo > hi) continue;
    // A locking read: a registration of the same type that inserted but has not committed yet
    // is waited for, so that it is counted.
    std::optional<std::int64_t> highest;
    rowkit::Scan(tx.QueryRow("SELECT MAX(kestid) FROM kestid WHERE type=? AND kestid BETWEEN ? AND ? FOR UPDATE", type,
                             range.lo, hi),
                 highest);
    // MAX over no rows is NULL, which leaves `highest` empty and starts the range at `lo`. For
    // ranges 1-2 and 10-20 with 1 and 2 taken, the first gives 3, past its end, and the second
    // gives 10.
    std::int64_t candidate = highest ? *highest + 1 : range.lo;
    if (candidate <= hi) {
      number = candidate;
      break;
    }
  }
  // Still 0 when no range had a number left.
  if (number <= 0) kestlib::Emit(507, nullptr, fmt::format("设备类型'{}'已无KestID可分配", type));
  insertRegistration(tx, number, type, kept);
  return static_cast<std::uint32_t>(number);
}

// The inventory id that a part's `ref` names, when it is the decimal text of one.
std::optional<std::int64_t> refID(const std::string& ref) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), id);
  // Refuses trailing text such as "12a" by the end check, and other spellings by writing the
  // number back: "007" parses as 7, whose text "7" differs.
  if (ec != std::errc() || end != ref.data() + ref.size() || std::to_string(id) != ref) return std::nullopt;
  return id;
}

// Leaves by an exception on every path, a reply or a database error, which is what keeps post from
// going on to registerProduct. The log row is started first, so 404 and 409 are logged too.
void bindKestID(LoggedOp& op, std::uint64_t login, std::int64_t kestID, const Serials& kept) {
  op.start(login, OP_DEVICE_REG, {{"action", "bind"}, {"kestid", kestID}, {"serials", serialsJSON(kept)}});
  std::string sets;
  std::vector<rowkit::Value> values;
  // `kept` must not be empty, or SET would have no assignment; post refuses that case. Both
  // numbers give "bom=?,serial=?", and the KestID is bound last, for the WHERE.
  for (const auto& [name, value] : kept) {
    sets += (sets.empty() ? "" : ",") + name + "=?";
    values.emplace_back(value);
  }
  values.emplace_back(kestID);
  rowkit::Result changed;
  try {
    changed = op.tx.Exec("UPDATE kestid SET " + sets + " WHERE kestid=?", std::span<const rowkit::Value>(values));
  } catch (const rowkit::DbError& e) {
    answerDuplicate(e);
    throw;
  }
  // Zero rows is read as an unknown KestID, so an update that repeats the stored values must still
  // count its row.
  if (changed.RowsAffected() > 0) kestlib::Emit(200, nullptr, fmt::format("KestID '{}' 已更新", kestID));
  kestlib::Emit(404, nullptr, fmt::format("KestID不存在：{}", kestID));
}

// `registered` is an output parameter because success also leaves by a throw, and post needs the
// new number afterwards.
void registerProduct(LoggedOp& op, std::uint64_t login, const std::string& type, const Serials& kept,
                  std::uint32_t& registered) {
  // Refused before op.start, so this reply leaves no log row; the ones below do.
  if (type.empty()) kestlib::Emit(400, nullptr, "注册设备时必须提供类型（type）");
  op.start(login, OP_DEVICE_REG, {{"action", "register"}, {"type", type}, {"serials", serialsJSON(kept)}});
  std::int64_t defined = 0;
  rowkit::Scan(op.tx.QueryRow("SELECT COUNT(*) FROM def_hw WHERE prod=?", type), defined);
  if (defined == 0) kestlib::Emit(400, nullptr, "非法设备类型：" + type);

  std::string serial = kept.contains("serial") ? kept.at("serial") : "";
  std::int64_t status = 0;
  std::string ref;
  bool inStock = rowkit::Scan(op.tx.QueryRow("SELECT status,ref FROM inventory WHERE serial=?", serial), status, ref);
  if (inStock && status == 1) {
    // A fitted part: its device must be in stock.
    std::int64_t deviceStatus = -1;
    auto device = refID(ref);
    // A ref that is no id, an unknown id and a device with a status other than 0 all refuse the
    // part. The initial -1 can't pass for "in stock".
    inStock = device && rowkit::Scan(op.tx.QueryRow("SELECT status FROM inventory WHERE id=?", *device), deviceStatus) &&
              deviceStatus == 0;
  } else if (status == 2 || status == 3) {
    inStock = false;
  }
  if (!inStock) kestlib::Emit(404, nullptr, serial + "设备不在库存中");
  registered = registerDevice(op.tx, type, kept);
  kestlib::Emit(200, registered, "OK");
}

// Checks the input before opening the logged transaction, then runs one of the two actions inside
// it. The outcome, success included, arrives here as a thrown HttpReply.
void post(const restle::Result& args, std::uint64_t login) {
  std::string given = std::string(kestlib::trimWhiteSpace(args.String("kestid")));
  std::int64_t kestID = 0;
  if (!given.empty()) {
    // Text that is no decimal number gives 0, so "abc", "0" and "-3" are all refused by the one
    // check.
    kestID = decimalOr0(given);
    if (kestID < 1) kestlib::Emit(400, nullptr, "非法KestID：" + given);
  }
  Serials kept = checkedSerials(args);
  if (kept.empty()) kestlib::Emit(400, nullptr, "至少提供一个整机或部件序列号");
  std::string type = std::string(kestlib::trimWhiteSpace(args.String("type")));
  std::uint32_t registered = 0;
  try {
    runLogged(*db, [&](LoggedOp& op) {
      if (kestID > 0) bindKestID(op, login, kestID, kept);
      registerProduct(op, login, type, kept, registered);
    });
  } catch (const kestlib::HttpReply& reply) {
    // After the commit: the lookups see the registration as it now is.
    if (reply.Code == 200) {
      std::int64_t id = kestID > 0 ? kestID : registered;
      if (id > 0 && id <= 0xFFFFFFFF) {
        // Takes the id as well as the new serial, so that the lookups of the serial it had before
        // are dropped too.
        evictRegistration(static_cast<std::uint32_t>(id), kept.contains("serial") ? kept.at("serial") : "");
      }
    }
    throw;
  }
}

class apiKestID final : public kestlib::API {
 public:
  // The skeleton stops before the parameter errors and the token: a closed registry answers
  // 503 first.
  apiKestID() : API({.C = true, .G = true, .checkArgs = false}) {}

 private:
  // The order decides which refusal a caller sees: 503, then the parameter errors, then the token,
  // then the right. list and post both leave by a throw; a method that is neither GET nor POST
  // falls through without a reply of its own.
  void work(kestlib::Call& call) override {
    if (cfg.KestAlloc.empty()) kestlib::Emit(503, nullptr, "KESTID注册服务已关闭");
    kestlib::checkArgs(call.args);
    kestlib::Caller caller = kestlib::checkToken(call.args.String("t"));
    if (!kestlib::hasRight(caller.value, "/device/registration")) kestlib::Emit(403, nullptr, "您无权管理设备注册");
    if (call.r.method == "GET") list(call.args);
    if (call.r.method == "POST") post(call.args, caller.login());
  }
};

}  // namespace

// Only the token is marked as required here: whether type, kestid or a serial is needed depends on
// the action, so post checks those itself.
void initApiKestID(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiKestID>();
  api->Init("/api/kestid", {
                               {.Memo = "查询、分配或删除KestID"},
                               {.Name = "t", .Required = true, .Memo = "访问令牌"},
                               {.Name = "type", .Memo = "设备类型"},
                               {.Name = "kestid", .Memo = "指定KestID"},
                               {.Name = "serial", .Memo = "整机序列号"},
                               {.Name = "bom", .Memo = "bom编号"},
                               kestlib::pageParam(),
                               kestlib::limitParam(),
                               {.Name = "help", .Type = "bool"},
                           });
  restle::Register(api, tables);
}

}  // namespace trov
