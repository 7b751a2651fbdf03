// The inventory: every produced item, whole device or part, entered by stock-in. A row's status
// and owner reference (`ref`): 0 in stock at the warehouse ("plovermast"), 1 a part fitted into
// a device (the device's inventory id), 2 shipped (the network's name), 3 scrapped (unchanged,
// or the warehouse). Stock-in creates rows; orders and repairs move them.
//
//   auto [tx, finish] = rowkit::Begin(*trov::db);
//   std::optional<trov::stock> item = trov::getProduct(tx, "3-112513-5-2381-7");
#pragma once

#include "trov/manufacturing/model.h"

#include "rowkit/operator.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trov {

// Inventory statuses.
inline constexpr std::int64_t kInStock = 0;
inline constexpr std::int64_t kFitted = 1;
inline constexpr std::int64_t kShipped = 2;
inline constexpr std::int64_t kScrapped = 3;

// A part named at stock-in, as its inventory row has it.
struct part {
  std::string Class;
  std::string Serial;
  std::int64_t ID = 0;  // inventory id; 0 while no part is assigned
  std::string Ref;
};
using parts = std::map<std::string, part>;

// The item of a stock-in.
struct stock {
  std::int64_t ID = 0;  // inventory id; 0 while the item is not in the inventory
  std::string Serial;
  std::string Class;
  std::int64_t Plan = 0;
  std::int64_t Status = 0;  // the row's status, or the plan's for a new item
  parts Parts;              // a new item's required part classes, each with its assigned part
};

// The inventory row of `serial` (matched as the database compares serials, its `Serial` as
// stored), or else, when its model and batch name a plan, a new item of
// that plan's class with one empty entry per part class the class requires (its self-made,
// version-controlled parts); none when neither. Read through `q`.
std::optional<stock> getProduct(Queryer& q, const std::string& serial);

// The inventory rows of `serials` (trimmed, empty ones dropped), each keyed by its serial as
// given and matched as the database compares serials (letter case ignored: "ptt-2" finds
// "PTT-2", whose `Serial` is the stored text), read for update through `q` whatever their
// status; raises 404 "部件'<serial>'未入库" for the first serial, in the given order, that has
// no row.
parts getParts(Queryer& q, const std::vector<std::string>& serials);

// The inventory id that the owner reference `ref` names (a fitted part's device): only a decimal
// id can be one, as the server would read "12abc" as 12.
std::optional<std::int64_t> refInventoryID(const std::string& ref);

// Whether the owner reference `ref` is the inventory id of a row (a device), read for update on
// `op` so that a device committed meanwhile is seen.
bool refIsDevice(const std::string& ref, rowkit::Operator& op);

// The serial of the row whose inventory id is the owner reference `ref` (the device that
// refIsDevice locks), read without a lock through `q`; none when there is no such row.
std::optional<std::string> refDeviceSerial(const std::string& ref, Queryer& q);

}  // namespace trov
