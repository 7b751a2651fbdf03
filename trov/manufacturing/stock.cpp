/*
 * Answers what the inventory holds for a serial or an owner reference, reading through the
 * connection or transaction the caller passes in. getProduct and refDeviceSerial read without a
 * lock, while getParts and refIsDevice read for update, so their rows stay locked until the
 * caller's transaction ends. Both device lookups first pass the reference through refInventoryID,
 * which keeps text such as a warehouse name out of the query.
 */
#include "trov/manufacturing/stock.h"

#include "trov/manufacturing/documents.h"
#include "trov/manufacturing/serial.h"

#include "kestlib/reply.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"

#include <fmt/format.h>

namespace trov {

std::optional<stock> getProduct(Queryer& q, const std::string& serial) {
  stock item{.Serial = serial};
  if (rowkit::Scan(q.QueryRow("SELECT id,class,plan,status,serial FROM inventory WHERE serial=?", serial), item.ID,
                   item.Class, item.Plan, item.Status, item.Serial)) {
    return item;
  }
  std::optional<SerialText> split = splitSerial(serial);
  if (!split) return std::nullopt;
  if (!rowkit::Scan(q.QueryRow("SELECT id,class,status FROM mfg_plan WHERE model=? AND batch=? LIMIT 1", split->model,
                               split->batch),
                    item.Plan, item.Class, item.Status)) {
    return std::nullopt;
  }
  // The filter ver>0 leaves out optional parts. A class with no matching rows still gives an item,
  // with Parts empty.
  rowkit::FetchRow(q.Query("SELECT part FROM def_hw_config WHERE ver>0 AND ext=0 AND prod=?", item.Class),
                   [&](const rowkit::Record& row) {
                     item.Parts[row.Str("part")] = part{};
                     return true;
                   });
  return item;
}

parts getParts(Queryer& q, const std::vector<std::string>& serials) {
  std::vector<std::string> wanted;
  for (const auto& given : serials) {
    std::string serial = trimName(given);
    if (!serial.empty()) wanted.push_back(std::move(serial));
  }
  parts found;
  // IN () is a syntax error in SQL, so an empty list must not reach the query.
  if (wanted.empty()) return found;
  // One locking read takes the rows in the index's order, so that two stock-ins naming the same
  // parts never wait for each other in a circle. Each row also tells which of the given serials
  // it is, compared by the database as it compares serials (letter case aside), so that a part
  // is found however its serial is written.
  std::string given;
  for (std::size_t i = 0; i < wanted.size(); ++i) given += fmt::format(",serial=? AS given{}", i);
  // Each serial is bound twice, first for its given column and then for the IN list, in the order
  // the placeholders stand in the text: serials a and b give a, b, a, b.
  std::vector<rowkit::Value> args(wanted.begin(), wanted.end());
  args.insert(args.end(), wanted.begin(), wanted.end());
  const std::string query = "SELECT id,class,serial,ref" + given + " FROM inventory WHERE serial IN (" +
                            rowkit::placeholderList(wanted.size()) + ") FOR UPDATE";
  rowkit::FetchRow(q.Query(query, args), [&](const rowkit::Record& row) {
    part p{.Class = row.Str("class"), .Serial = row.Str("serial"), .ID = row.Int("id"), .Ref = row.Str("ref")};
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // The loop goes on after a match because one row can answer several spellings: "ptt-2" and
      // "PTT-2" each get their own key.
      if (row.Int(fmt::format("given{}", i)) == 1) found[wanted[i]] = p;
    }
    return true;
  });
  for (const auto& serial : wanted) {
    if (!found.contains(serial)) kestlib::Emit(404, nullptr, fmt::format("部件'{}'未入库", serial));
  }
  return found;
}

std::optional<std::int64_t> refInventoryID(const std::string& ref) {
  // Eighteen digits reach at most 999999999999999999, which fits in 64 bits, so std::stoll cannot
  // throw out_of_range; nineteen digits could.
  if (ref.empty() || ref.size() > 18 || ref.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(ref);
}

bool refIsDevice(const std::string& ref, rowkit::Operator& op) {
  std::optional<std::int64_t> id = refInventoryID(ref);
  if (!id) return false;
  std::int64_t n = 0;
  rowkit::Scan(op.QueryRow("SELECT COUNT(*) FROM inventory WHERE id=? FOR UPDATE", *id), n);
  return n > 0;
}

std::optional<std::string> refDeviceSerial(const std::string& ref, Queryer& q) {
  std::optional<std::int64_t> id = refInventoryID(ref);
  std::string serial;
  // The id is tested first, so a reference that is no number is never dereferenced or queried.
  if (!id || !rowkit::Scan(q.QueryRow("SELECT serial FROM inventory WHERE id=?", *id), serial)) return std::nullopt;
  return serial;
}

}  // namespace trov
