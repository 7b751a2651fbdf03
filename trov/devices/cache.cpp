#include "trov/devices/cache.h"

#include "trov/store.h"

#include "logra/catch.h"
#include "platform/stack/stack.h"
#include "rowkit/rowkit.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

namespace trov {

namespace {

std::unique_ptr<SNCache> snCache;
std::unique_ptr<KestIDCache> kestIDCache;
std::unique_ptr<NameCache> nameCache;

// The first KestID of `rows` when it is not 0.
std::optional<std::uint32_t> firstKestID(const rowkit::Row& row) {
  std::optional<std::int64_t> id;
  if (!rowkit::Scan(row, id) || !id || *id <= 0 || *id > 0xFFFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

std::optional<std::uint32_t> loadKestID(rowkit::Pool& db, const std::string& sn) {
  // The serial's own registration, when the inventory knows the serial.
  if (auto id = firstKestID(db.QueryRow(
          "SELECT k.kestid FROM kestid k JOIN inventory i ON i.serial=k.serial WHERE i.serial=? LIMIT 1", sn))) {
    return id;
  }
  // Else a registered part fitted into the device of that serial: its `ref` holds the device's
  // inventory id as text, compared as text (as a number, MariaDB would read "plovermast" as 0).
  return firstKestID(db.QueryRow(
      "SELECT k.kestid FROM inventory d JOIN inventory p ON p.ref=CAST(d.id AS CHAR) COLLATE utf8mb4_unicode_ci "
      "JOIN kestid k ON k.serial=p.serial WHERE d.serial=? LIMIT 1",
      sn));
}

// The decimal text of an inventory id, exactly as `CAST(id AS CHAR)` writes it; else nothing.
std::optional<std::int64_t> inventoryID(const std::string& ref) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), id);
  if (ec != std::errc() || end != ref.data() + ref.size() || std::to_string(id) != ref) return std::nullopt;
  return id;
}

std::string loadSerial(rowkit::Pool& db, std::uint32_t kestID) {
  std::optional<std::string> ref, serial, kind;
  if (!rowkit::Scan(db.QueryRow("SELECT i.ref, i.serial, h.kind FROM kestid k JOIN inventory i ON i.serial=k.serial "
                                "JOIN def_hw h ON h.prod=i.class WHERE k.kestid=? LIMIT 1",
                                kestID),
                    ref, serial, kind)) {
    return "";
  }
  if (kind && *kind == "1") return serial.value_or("");
  // A part: the serial of the device whose inventory id its `ref` holds.
  auto device = inventoryID(ref.value_or(""));
  if (!device) return "";
  std::optional<std::string> deviceSerial;
  rowkit::Scan(db.QueryRow("SELECT serial FROM inventory WHERE id=?", *device), deviceSerial);
  return deviceSerial.value_or("");
}

[[noreturn]] void notReady(const char* name) {
  throw platform::stack::TracedError(std::string(name) + ": the lookup cache is not made yet");
}

}  // namespace

void InitSNCache(rowkit::Pool& db) {
  snCache = std::make_unique<SNCache>(kSNCacheCapacity, [&db](const std::string& sn) { return loadKestID(db, sn); });
  kestIDCache = std::make_unique<KestIDCache>(
      kSNCacheCapacity, [&db](std::uint32_t kestID) -> std::optional<std::string> { return loadSerial(db, kestID); });
}

void evictRegistration(std::uint32_t kestID, std::string_view serial) {
  if (kestIDCache) kestIDCache->Remove(kestID);
  if (!snCache) return;
  auto sameSerial = [&](const std::string& key) {
    std::string_view k = key;
    while (!k.empty() && std::isspace(static_cast<unsigned char>(k.front()))) k.remove_prefix(1);
    while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.remove_suffix(1);
    return k.size() == serial.size() && std::equal(k.begin(), k.end(), serial.begin(), [](char a, char b) {
             return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           });
  };
  snCache->RemoveIf([&](const std::string& key, std::uint32_t value) {
    return value == kestID || (!serial.empty() && sameSerial(key));
  });
}

SNCache& sn2KestID() {
  if (!snCache) notReady("sn2KestID");
  return *snCache;
}

KestIDCache& kestID2SN() {
  if (!kestIDCache) notReady("kestID2SN");
  return *kestIDCache;
}

void initProd2Name() {
  nameCache = std::make_unique<NameCache>(kNameCacheCapacity, [](const std::string& prod) {
    std::optional<std::string> name;
    logra::Catch([&] {
      if (db == nullptr) throw platform::stack::TracedError("prod2Name: no database");
      rowkit::Scan(db->QueryRow("SELECT name FROM def_hw WHERE prod=?", prod), name);
    });
    return name;
  });
}

NameCache& prod2Name() {
  if (!nameCache) notReady("prod2Name");
  return *nameCache;
}

}  // namespace trov
