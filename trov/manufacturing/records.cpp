/*
 * Writes tracking records as rows and reads them back joined with their creators' names, and turns
 * a record into its JSON form. A link to a repair travels as a prefix of the memo text and is
 * taken apart only when the JSON is built, so the table and getRecords carry the memo unchanged.
 */
#include "trov/manufacturing/records.h"

#include "platform/json/tree.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <ctime>

namespace trov {
namespace {

constexpr std::string_view kRepairLink = "repair:";

// "2023年8月7日 09:05" of `t` in local time.
std::string displayTime(rowkit::TimePoint t) {
  // localtime_r takes whole seconds, so the fraction is dropped first. The year then counts from
  // 1900 and the month from 0: 123 and 7 print as 2023 and 8.
  std::time_t seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{}年{}月{}日 {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min);
}

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ProduceRecord& record) {
  boost::json::object o;
  o["created"] = displayTime(record.Created);
  o["creator"] = record.Creator;
  // "repair:12" gives "repair_id" "12" and no "memo" key; a bare "repair:" gives an empty id.
  if (record.Memo.starts_with(kRepairLink)) {
    o["repair_id"] = record.Memo.substr(kRepairLink.size());
  } else {
    o["memo"] = record.Memo;
  }
  o["operate"] = record.Operate;
  o["serial"] = record.Serial;
  out = platform::json::sortedObject(std::move(o));
}

void AddRecord(const std::vector<ProduceRecord>& records, rowkit::Operator& op) {
  std::vector<rowkit::Record> rows;
  rows.reserve(records.size());
  for (const auto& r : records) {
    rows.push_back({{"serial", r.Serial}, {"operate", r.Operate}, {"memo", r.Memo}, {"creator", r.Creator}});
  }
  rowkit::InsertRows(op, "records", rows);
}

std::string GetClientName(const std::string& owner, rowkit::Operator& op) {
  if (owner == kWarehouse) return kWarehouseName;
  std::string title;
  // A name can have several rows: the highest `valid` comes first, so a valid network wins over a
  // retired one. Without a row `title` stays empty.
  rowkit::Scan(op.QueryRow("SELECT title FROM net_assign WHERE name=? ORDER BY valid DESC LIMIT 1", owner), title);
  return title;
}

std::vector<ProduceRecord> getRecords(const std::string& serial, rowkit::Operator& op) {
  std::vector<ProduceRecord> out;
  // The left join keeps records whose creator has no account. Ordering by id, not by time, keeps
  // records of the same second in insert order.
  rowkit::FetchRow(op.Query("SELECT r.operate,r.memo,c.name,r.created FROM records r LEFT JOIN client c ON "
                            "c.ident=r.creator WHERE r.serial=? ORDER BY r.id",
                            serial),
                   [&](const rowkit::Record& row) {
                     out.push_back({.Serial = serial,
                                    .Operate = row.Str("operate"),
                                    .Memo = row.Str("memo"),
                                    .Creator = row.Str("name"),
                                    .Created = row.Time("created")});
                     return true;
                   });
  return out;
}

}  // namespace trov
