/*
 * Translates between serial numbers, KestIDs and hardware type names through three process-wide
 * caches whose loaders query the database on a miss. InitSNCache makes the two serial caches and
 * initProd2Name the name cache; an accessor used before that throws. Single lookups from KestID to
 * serial go through loadSerial and bulk ones through loadSerials, and the two have to keep giving
 * the same answers because they fill the same cache. Since entries stay after the rows change,
 * code that writes registrations has to call evictRegistration.
 */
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
  // No row, NULL, 0 and negative numbers all count as not found. The upper bound keeps the cast
  // below exact: 0x100000001 would otherwise turn into KestID 1.
  if (!rowkit::Scan(row, id) || !id || *id <= 0 || *id > 0xFFFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

// Takes an Operator so that the same lookup can run on the pool, as the cache loader does, or on a
// caller's transaction, as lookupKestID does.
std::optional<std::uint32_t> loadKestID(rowkit::Operator& db, const std::string& sn) {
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
  // Writing the number back and comparing refuses texts that parse but are not the exact form:
  // "007" gives 7, which is written "7". "12x" is refused because parsing stops before the end.
  if (ec != std::errc() || end != ref.data() + ref.size() || std::to_string(id) != ref) return std::nullopt;
  return id;
}

std::string loadSerial(rowkit::Pool& db, std::uint32_t kestID) {
  std::optional<std::string> ref, serial, kind;
  // These are inner joins, so a KestID without an inventory row, or with a class missing from
  // def_hw, gives no row and the answer "".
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

// Kept for kestIDs2SN, which queries outside the cache loaders. It is not owned: the pool has to
// outlive its use here.
rowkit::Pool* cacheDB = nullptr;

// How many KestIDs one query of the bulk lookup names.
constexpr std::size_t kBulkChunk = 1000;

// loadSerial for many KestIDs at once: the registrations with their inventory rows, then the
// devices that the parts among them are fitted into.
std::unordered_map<std::uint32_t, std::string> loadSerials(rowkit::Pool& db, const std::vector<std::uint32_t>& ids) {
  std::unordered_map<std::uint32_t, std::string> serials;
  // Parts whose device serial is still to be read. A part with an unusable `ref` enters neither
  // map and gets its "" at the end.
  std::unordered_map<std::uint32_t, std::int64_t> fittedInto;
  // 2500 ids make three queries, for 1000, 1000 and 500 of them; std::min keeps the last chunk
  // inside the vector.
  for (std::size_t start = 0; start < ids.size(); start += kBulkChunk) {
    std::vector<rowkit::Value> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + kBulkChunk)));
    for (const auto& row : rowkit::FetchRows(db.Query(
             "SELECT k.kestid, i.ref, i.serial, h.kind FROM kestid k JOIN inventory i ON i.serial=k.serial "
             "JOIN def_hw h ON h.prod=i.class WHERE k.kestid IN (" + rowkit::placeholderList(chunk.size()) + ")",
             chunk))) {
      auto kestID = static_cast<std::uint32_t>(row.Int("kestid"));
      // The joins can give several rows for one KestID. The first one is kept, as LIMIT 1 does in
      // loadSerial.
      if (serials.contains(kestID) || fittedInto.contains(kestID)) continue;
      if (row.Str("kind") == "1") {
        serials.emplace(kestID, row.Str("serial"));
      } else if (auto device = inventoryID(row.Str("ref"))) {
        fittedInto.emplace(kestID, *device);
      }
    }
  }
  std::vector<rowkit::Value> devices;
  for (const auto& [kestID, device] : fittedInto) devices.emplace_back(device);
  std::unordered_map<std::int64_t, std::string> deviceSerials;
  for (std::size_t start = 0; start < devices.size(); start += kBulkChunk) {
    std::vector<rowkit::Value> chunk(devices.begin() + static_cast<std::ptrdiff_t>(start),
                                     devices.begin() + static_cast<std::ptrdiff_t>(std::min(devices.size(), start + kBulkChunk)));
    for (const auto& row : rowkit::FetchRows(db.Query(
             "SELECT id, serial FROM inventory WHERE id IN (" + rowkit::placeholderList(chunk.size()) + ")", chunk))) {
      deviceSerials.emplace(row.Int("id"), row.Str("serial"));
    }
  }
  for (const auto& [kestID, device] : fittedInto) {
    auto found = deviceSerials.find(device);
    // A `ref` may be a proper number that no inventory row has; the part then counts as fitted
    // into nothing.
    serials.emplace(kestID, found == deviceSerials.end() ? "" : found->second);
  }
  for (std::uint32_t id : ids) serials.try_emplace(id, "");
  return serials;
}

[[noreturn]] void notReady(const char* name) {
  throw platform::stack::TracedError(std::string(name) + ": the lookup cache is not made yet");
}

}  // namespace

void InitSNCache(rowkit::Pool& db) {
  cacheDB = &db;
  // Both loaders keep a reference to the pool, so it has to live as long as the caches.
  snCache = std::make_unique<SNCache>(kSNCacheCapacity, [&db](const std::string& sn) { return loadKestID(db, sn); });
  kestIDCache = std::make_unique<KestIDCache>(
      kSNCacheCapacity, [&db](std::uint32_t kestID) -> std::optional<std::string> { return loadSerial(db, kestID); });
}

void evictRegistration(std::uint32_t kestID, std::string_view serial) {
  if (kestIDCache) kestIDCache->Remove(kestID);
  if (!snCache) return;
  // Keys are stored as they were looked up, so one serial can sit in the cache in several
  // spellings. For the serial "CAM-1" this matches the key " cam-1 " too.
  auto sameSerial = [&](const std::string& key) {
    std::string_view k = key;
    while (!k.empty() && std::isspace(static_cast<unsigned char>(k.front()))) k.remove_prefix(1);
    while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.remove_suffix(1);
    return k.size() == serial.size() && std::equal(k.begin(), k.end(), serial.begin(), [](char a, char b) {
             return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           });
  };
  // Both tests are needed. If "CAM-1" moves from KestID 101 to 201, its old entry answers 101 and
  // is found only by key; a station that reached 201 through a fitted part is found only by value.
  // The test for an empty serial keeps blank keys from matching.
  snCache->RemoveIf([&](const std::string& key, std::uint32_t value) {
    return value == kestID || (!serial.empty() && sameSerial(key));
  });
}

SNCache& sn2KestID() {
  if (!snCache) notReady("sn2KestID");
  return *snCache;
}

std::optional<std::uint32_t> lookupKestID(const std::string& serial, rowkit::Operator& op) {
  if (auto hit = sn2KestID().Find(serial)) return hit;
  return loadKestID(op, serial);
}

KestIDCache& kestID2SN() {
  if (!kestIDCache) notReady("kestID2SN");
  return *kestIDCache;
}

std::unordered_map<std::uint32_t, std::string> kestIDs2SN(const std::vector<std::uint32_t>& kestIDs) {
  KestIDCache& cache = kestID2SN();
  std::unordered_map<std::uint32_t, std::string> serials;
  std::vector<std::uint32_t> missed;
  for (std::uint32_t id : kestIDs) {
    if (serials.contains(id)) continue;
    if (auto serial = cache.Find(id)) {
      serials.emplace(id, std::move(*serial));
    } else {
      missed.push_back(id);
      // The placeholder makes a repeated id skip the loop body, so `missed` holds each id once. It
      // is overwritten below.
      serials.emplace(id, "");
    }
  }
  if (missed.empty()) return serials;
  for (auto& [id, serial] : loadSerials(*cacheDB, missed)) {
    // The cache gets the serial before the move empties it. The result is built in `serials` and
    // not read back from the cache, which may already have pushed out earlier entries when there
    // are more ids than it holds.
    cache.Put(id, serial);
    serials[id] = std::move(serial);
  }
  return serials;
}

void initProd2Name() {
  // The lambda captures nothing and reads the global `db` at each miss, so this cache can be made
  // before the pool exists.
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
