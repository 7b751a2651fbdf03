/*
 * Opens the service's MySQL connection pool, keeps it in the global `db` and brings the database
 * to the state the service expects. `InitDB` runs the embedded schema files first, then fills the
 * tables that are still empty with their default rows, and last compares the database's UTC offset
 * with the process's own. The other functions read `db` without a check, so `InitDB` must come
 * first.
 */
#include "trov/store.h"

#include "logra/catch.h"
#include "platform/stack/stack.h"
#include "rowkit/dsn.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"
#include "rowkit/trans.h"
#include "schema/schema.h"
#include "kestlib/modules.h"
#include "trov/log.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

namespace trov {

// Null until `InitDB` sets it, which also owns it: a repeated call deletes the former pool, so
// nothing may still be using that one.
rowkit::Pool* db = nullptr;

void InitDB(const std::string& dbHost, const std::string& dbPass, const std::string& dbName) {
  rowkit::DSN dsn{
      .Host = dbHost,
      .Port = 3306,
      .User = "trov",
      .Pass = dbPass,
      .Name = dbName,
      .Opts = {{"clientFoundRows", "true"}, {"interpolateParams", "true"}, {"parseTime", "true"}, {"loc", "Local"}},
  };
  std::unique_ptr<rowkit::Pool> pool = dsn.Connect("mysql");
  pool->SetConnMaxLifetime(std::chrono::seconds(180));
  pool->SetMaxOpenConns(kMaxOpenConns);
  pool->SetMaxIdleConns(kMaxIdleConns);
  pool->SetConnMaxIdleTime(std::chrono::seconds(120));
  // During set-up a nested use raises and so stops the start; this handler stays until
  // `logNestedUse` replaces it.
  pool->SetNestedUseHandler([](const platform::stack::TracedError& nestedUse) { throw nestedUse; });
  delete db;
  db = pool.release();

  // The schema must come first, because the functions after it count and insert rows in its
  // tables.
  initSchema();
  initMenu();
  initCourier();
  initHWProducts();
  initSWProducts();
  initFirmWare();
  checkTimeZone();
}

void logNestedUse() {
  db->SetNestedUseHandler([](const platform::stack::TracedError& nestedUse) {
    // Shared by all threads and kept for the life of the process, so each distinct call stack is
    // logged once however often it recurs.
    static std::mutex mutex;
    static std::set<platform::stack::Trace> logged;
    {
      std::lock_guard lock(mutex);
      // The trace is recorded before it is logged, so of two threads with the same trace only one
      // goes on. The lock is released before the logging, which therefore holds up no other
      // thread.
      if (!logged.insert(nestedUse.trace()).second) return;
    }
    logra::Catch(std::make_exception_ptr(nestedUse));
  });
}

namespace {

// A UTC offset as ±hh:mm, with :ss when it has seconds.
std::string offsetText(std::int64_t seconds) {
  // Works on the magnitude, since division and remainder of a negative number would put a minus
  // sign in each field. For -12645 the fields are 3, 30 and 45, giving "-03:30:45".
  std::int64_t magnitude = seconds < 0 ? -seconds : seconds;
  std::string text = fmt::format("{}{:02}:{:02}", seconds < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
  return text;
}

}  // namespace

void checkTimeZone() {
  std::int64_t dbOffset = 0;
  std::string dbZone;
  std::string dbSystemZone;
  // Both times are fixed at the start of the statement, so their difference is the exact offset,
  // with no drift between two clock readings.
  rowkit::Scan(db->QueryRow("SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW()), @@time_zone, @@system_time_zone"),
               dbOffset, dbZone, dbSystemZone);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Only the present offsets count: zones with different names pass while their offsets agree.
  if (local.tm_gmtoff == dbOffset) return;
  const char* tz = std::getenv("TZ");
  // An empty TZ is reported like an unset one, by the zone's abbreviation alone.
  std::string serviceZone = tz != nullptr && *tz != '\0' ? fmt::format("TZ={}, {}", tz, local.tm_zone) : local.tm_zone;
  // "SYSTEM" says only that the server follows its host, so the host's zone is added.
  if (dbZone == "SYSTEM") dbZone += ", " + dbSystemZone;
  logger("time zones differ: the service runs at UTC{{service_offset}} ({{service_zone}}), the database at "
         "UTC{{db_offset}} ({{db_zone}}); times the database stamps are off by the difference",
         "service_offset", offsetText(local.tm_gmtoff), "service_zone", serviceZone, "db_offset", offsetText(dbOffset),
         "db_zone", dbZone);
}

void proc(std::string_view folder, const std::function<void(std::string_view text)>& handler) {
  // The slash keeps a folder such as "schema" from also matching "schema2/x.sql".
  std::string prefix = std::string(folder) + "/";
  bool any = false;
  for (const SchemaFile& file : schemaFiles()) {
    if (!file.path.starts_with(prefix)) continue;
    any = true;
    std::string_view name = file.path.substr(file.path.rfind('/') + 1);
    fmt::print("init table: {}\n", name);
    // Flushed before the handler runs, so if it fails the last line shown names the file at fault.
    std::fflush(stdout);
    handler(file.text);
  }
  // A wrong folder name would otherwise pass as a schema with nothing to do.
  if (!any) throw platform::stack::TracedError(fmt::format("schema folder '{}' holds no file", folder));
}

void initSchema() {
  // All files run through one transaction object in the order of `schemaFiles()`; an exception
  // leaves the remaining ones unrun.
  rowkit::RunTx(*db, [](rowkit::Tx& tx) { proc("schema", [&tx](std::string_view text) { tx.Exec(text); }); });
}

// Fills only an empty table, so rows edited later survive a restart, but a default row added to
// the code does not reach a database that is already filled. `table` goes into the SQL text as it
// is, so it must be a fixed name and not input.
void initTable(std::string_view table, const std::vector<rowkit::Record>& rows) {
  std::int64_t count = 0;
  rowkit::Scan(db->QueryRow(fmt::format("SELECT COUNT(*) FROM {}", table)), count);
  if (count == 0) rowkit::InsertRows(*db, table, rows);
}

void initMenu() {
  std::vector<rowkit::Record> rows;
  for (const auto& [key, m] : kestlib::modules()) {
    rows.push_back({{"seq", m.Seq}, {"url", m.URL}, {"parent", m.Parent}, {"title", m.Title},
                    {"icon", m.Icon}, {"auth", m.Auth.bits()}, {"tag", m.Tag}});
  }
  initTable("menu", rows);
}

void initCourier() {
  const std::pair<const char*, const char*> couriers[] = {
      {"sfx", "顺丰"}, {"dpx", "德邦"}, {"ems", "EMS"},  {"sto", "申通"}, {"zto", "中通"},
      {"yto", "圆通"}, {"ydx", "韵达"}, {"bsx", "百世"}, {"any", "其他"},
  };
  std::vector<rowkit::Record> rows;
  for (const auto& [id, name] : couriers) {
    // `rows.size()` is read before the record is added, so `seq` follows the list from 0 for "sfx"
    // to 8 for "any"; reordering the list changes it.
    rows.push_back({{"id", id}, {"name", name}, {"seq", static_cast<int>(rows.size())}});
  }
  initTable("courier", rows);
}

void initHWProducts() {
  struct HW {
    const char* prod;
    int kind;
    const char* name;
    int seq;
  };
  const HW types[] = {
      {"dunmoor", 1, "传感器基站", 2}, {"station", 1, "基站", 1},     {"camera", 1, "红外相机", 0},
      {"ptt", 0, "基站PTT板", -1},     {"rdt", 0, "基站RDT板", -2},   {"vuod", 0, "相机主板", -3},
      {"ruod", 0, "相机通信板", -4},   {"gps", 0, "GPS模组", -5},     {"4g", 0, "4G模组", -6},
      {"solar", 0, "太阳能电池", -7},  {"lens", 0, "镜头模组", -8},   {"pir", 0, "红外模组", -9},
  };
  std::vector<rowkit::Record> rows;
  for (const HW& t : types) rows.push_back({{"prod", t.prod}, {"kind", t.kind}, {"name", t.name}, {"seq", t.seq}});
  initTable("def_hw", rows);

  struct Config {
    const char* prod;
    const char* part;
    int ver;
    int pos;
    int ext;
  };
  // Each `prod` and `part` here is also a `prod` in the list above. `pos` alone is not unique
  // within a product: "lens" and "gps" both have 0, with different `ver`.
  const Config configs[] = {
      {"camera", "lens", 1, 0, 1}, {"camera", "pir", 1, 1, 1},   {"camera", "vuod", 2, 2, 0},
      {"camera", "ruod", 2, 4, 0}, {"camera", "gps", 0, 0, 1},   {"camera", "4g", 0, 1, 1},
      {"camera", "solar", 0, 2, 1}, {"station", "ptt", 2, 0, 0}, {"station", "rdt", 2, 2, 0},
  };
  // The vector is reused, and without this the `def_hw` records would be inserted into
  // `def_hw_config` too.
  rows.clear();
  for (const Config& c : configs) {
    rows.push_back({{"prod", c.prod}, {"part", c.part}, {"ver", c.ver}, {"pos", c.pos}, {"ext", c.ext}});
  }
  initTable("def_hw_config", rows);
}

void initSWProducts() {
  // The operator's own apps: network management, the dispatch desk, the talkie app, the
  // camera assistant and the production tool.
  const std::pair<const char*, const char*> products[] = {
      {"kestx", "网络管理"}, {"orbitdesk", "调度台"}, {"orbitcrew", "对讲机"},
      {"camwatch", "相机助手"}, {"mfg", "生产工具"},
  };
  std::vector<rowkit::Record> rows;
  for (const auto& [prod, name] : products) {
    rows.push_back({{"prod", prod}, {"name", name}, {"seq", static_cast<int>(rows.size())}});
  }
  initTable("def_sw", rows);
}

void initFirmWare() {
  const char* firmware[] = {"station.rdt", "station.ptt", "station.rom", "station.app", "camera.ruod", "camera.vuod"};
  std::vector<rowkit::Record> rows;
  for (std::string_view prod : firmware) {
    // The name is what follows the first dot: "station.rdt" gives "rdt". Without a dot, `npos + 1`
    // wraps to 0 and the whole text would be the name.
    rows.push_back({{"prod", prod}, {"name", prod.substr(prod.find('.') + 1)}, {"seq", static_cast<int>(rows.size())}});
  }
  initTable("def_fw", rows);
}

}  // namespace trov
