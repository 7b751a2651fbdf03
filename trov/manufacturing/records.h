// The product tracking records: the trail every product and part leaves as it is stocked in,
// fitted into a device, shipped, received and repaired. Stock-in, orders and repairs write
// them through AddRecord; the product query reads them back oldest first.
//
//   trov::AddRecord({{.Serial = sn, .Operate = "入库", .Creator = ident}}, tx);
//   std::string owner = trov::GetClientName(row.Str("ref"), *trov::db);   // "澜岳仓库", a title, ""
#pragma once

#include "rowkit/operator.h"
#include "rowkit/value.h"

#include <boost/json/value_from.hpp>

#include <string>
#include <vector>

namespace trov {

// The warehouse: the owner of the inventory in stock, and its display name.
inline constexpr const char* kWarehouse = "plovermast";
inline constexpr const char* kWarehouseName = "澜岳仓库";

// One tracking record. Written, `Creator` is the acting account's ident and `Created` is not
// used (the database takes the time of the insert); read by getRecords, `Creator` is that
// account's name.
struct ProduceRecord {
  std::string Serial;
  std::string Operate;  // what happened: "入库", "装配", ...
  std::string Memo;     // details; "repair:<id>" links the record to a repair record
  std::string Creator;
  rowkit::TimePoint Created = rowkit::ZeroTime;
};

// The JSON form, a map: {"created": "2023年8月7日 09:05" (local time), "creator", "memo" or,
// for a memo "repair:<id>", "repair_id": "<id>", "operate", "serial"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ProduceRecord& record);

// Inserts one `records` row per element, in order, through one prepared insert on `op` (inside
// the caller's transaction, or on the pool in a transaction of its own); nothing for an empty
// list. Raises on the first failure.
void AddRecord(const std::vector<ProduceRecord>& records, rowkit::Operator& op);

// The display name of the inventory owner `owner`: "澜岳仓库" for the warehouse (no read), else
// the title of the network of that name, a valid row's first, read on `op`; empty when no
// network has that name (a fitted part's owner is its device's inventory id). Raises on
// database errors.
std::string GetClientName(const std::string& owner, rowkit::Operator& op);

// The records of `serial` in the order written, each with its creator's account name (empty
// when the account is gone), read on `op`.
std::vector<ProduceRecord> getRecords(const std::string& serial, rowkit::Operator& op);

}  // namespace trov
