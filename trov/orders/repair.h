// Repair records: one device or part through one repair, pending from the receipt of its
// repair order until it is closed as repaired (whole or by replaced parts) or as not repairable
// (scrapped, its parts salvaged or scrapped). Closing moves the inventory, opens follow-up
// records for freed parts, writes tracking records and stores the reports under
// "repair/<id>/<name>".
//
//   trov::Repair r = trov::GetRepair(id, login, tx, trov::RepairLoad::Edit);   // r.ID 0: not found
//   r.Status = 1;  r.Type = 0;  r.RepairItems = {...};
//   r.Save(creator, tx);
#pragma once

#include "trov/manufacturing/plan_info.h"

#include "rowkit/operator.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace trov {

// The caption of a repair status: 0 "待维修", 1 "维修完成", 2 "无法维修"; "" for others.
std::string repairStatusName(std::int64_t status);

// A part fitted to a device: a record {"class", "serial", "model"}.
struct DevicePart {
  std::string Class;
  std::string Serial;
  std::string Model;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const DevicePart& part);

// One line of a repair's outcome. Requests give "serial", "report", "describe", "new_serial";
// the JSON form is a map of texts: those four, "new_model", "class", "model" and "download".
struct RepairContent {
  std::string Serial;
  std::string Report;
  std::string Describe;
  std::string NewSerial;
  PlanInfo info;     // of Serial
  PlanInfo newInfo;  // of NewSerial
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const RepairContent& content);
// Reads a JSON list of the four request keys (other keys ignored; a missing one is empty), or
// JSON null for none; raises on text that is neither.
std::vector<RepairContent> decodeRepairContents(const std::string& text);

// A stored file with its download link, a map {"download", "file"}.
struct FileEntry {
  std::string file;
  std::string download;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const FileEntry& entry);

struct Repair {
  std::int64_t ID = 0;  // 0: not found
  std::int64_t Type = 0;
  std::string Name;  // the device's hardware name
  std::string Material;
  std::string Model;
  std::string Serial;
  std::vector<FileEntry> Report;
  std::vector<FileEntry> FaultResource;
  std::string FaultDescribe;
  std::vector<DevicePart> Parts;
  std::vector<RepairContent> RepairItems;
  std::int64_t Status = 0;
  std::int64_t OrderID = 0;
  std::vector<std::string> Recovers;  // serials of the parts to salvage
  std::int64_t InventoryID = 0;       // the device's inventory row

  // Writes the outcome set in `Status`, `Type`, `RepairItems` and `Recovers` on `op`, as the
  // account `creator`: the row, its lines, the inventory moves, follow-up records, tracking
  // records, then the reports' uploads. Raises on any failure.
  void Save(const std::string& creator, rowkit::Operator& op);

  // The serials whose inventory rows Save moves: for a repair by parts the replaced parts and
  // their replacements, for one that cannot be done the device and its parts.
  std::vector<std::string> MovedSerials() const;
};
// The JSON form: a record {"id", "type", "name", "material", "model", "serial", "report",
// "fault_resource", "fault_describe", "parts", "repair_items", "status"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Repair& repair);

enum class RepairLoad {
  View,  // files fetched into the upload store with their links, reports listed
  Edit,  // the row read FOR UPDATE first; nothing fetched or listed
};

// The record `id` with its device, parts, fault description and, under View, files, reports
// and (closed records) lines, read on `op`. A record whose serial has no inventory row, whose
// class no hardware type, or whose creator no account is not found (ID 0); so is one whose
// repair order is missing or lies outside the clients of `login` (`withinClients`), which is
// tested before anything is fetched.
Repair GetRepair(std::int64_t id, std::uint64_t login, rowkit::Operator& op, RepairLoad mode = RepairLoad::View);

// Inserts one pending record of `status` per serial, in order, through one prepared insert on
// `op`; nothing for an empty list.
void CreateRepairRecords(std::int64_t orderID, const std::vector<std::string>& serials, std::int64_t status,
                         const std::string& creator, rowkit::Operator& op);

}  // namespace trov
