// Schema creation and seed rows against the private server, each test on a database of its own.
#include "trov/store.h"

#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "kestlib/modules.h"
#include "logra/test_helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using rowkit::Record;
using rowkit::Records;

// Checks what a start of the service leaves in its database: each database test makes a fresh one,
// runs `start`, and reads the result back with SQL. `start` calls InitDB, which replaces
// `trov::db`, so the helpers `count`, `checksums` and `columnsOf` need a `start` before them and
// then query the newest pool. Tests that start twice on one database change rows or tables in
// between and check what survives. This list drives the expected output, the checksums and the
// table count. Its order is that of the schema walk, so a new table has to go in at its file's
// place.
const std::vector<std::string> kTables = {
    "client", "kestid", "net_assign", "net_auth", "scheduler",                                 // core
    "courier",                                                                                  // erp
    "def_hw", "def_hw_config", "def_prod", "inventory", "mfg_plan", "sku",                      // erp/mfg
    "order_item", "orders", "records",                                                          // erp
    "repair", "repair_item",                                                                    // erp/repair
    "menu", "oplog", "tokens",                                                                  // helper
    "def_fw", "def_sw", "pub_fw", "pub_fw_device", "pub_sw", "rel_fw", "rel_fw_bom", "rel_sw",  // update
};

// Starts the service's database on a fresh database: the lines printed.
std::vector<std::string> start(const rowkit::testing::TestDatabase& base) {
  testing::internal::CaptureStdout();
  try {
    trov::InitDB(base.host(), base.pass(), base.name());
  } catch (...) {
    // Ends the capture before the error goes on. gtest allows one stdout capture at a time, so an
    // open one would abort the program at the next CaptureStdout.
    testing::internal::GetCapturedStdout();
    throw;
  }
  std::stringstream out(testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  // getline drops the line ends, and a final newline adds no empty entry: "a\nb\n" gives two
  // lines.
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// The lines hold for a repeated start too, since the walk prints each file's name whether or not
// its table exists.
std::vector<std::string> expectedLines() {
  std::vector<std::string> lines;
  for (const auto& t : kTables) lines.push_back("init table: " + t + ".sql");
  return lines;
}

std::int64_t count(const std::string& table) {
  // -1 is no possible count, so a value that was never filled in cannot pass for an empty table.
  std::int64_t n = -1;
  // A table name cannot be bound as a parameter, so it is joined into the text in backquotes; the
  // callers pass names from the constant lists here.
  rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM `" + table + "`"), n);
  return n;
}

// Every table's checksum: shows that nothing changed.
std::map<std::string, std::string> checksums() {
  // The checksum is computed from the rows, `created` and `updated` included, so an update that
  // only moves a stamp shows as well. Keyed by the bare table name, two results compare with one
  // ==.
  std::map<std::string, std::string> sums;
  for (const auto& t : kTables) {
    for (const Record& r : rowkit::FetchRows(trov::db->Query("CHECKSUM TABLE `" + t + "`"))) sums[t] = r.Str("Checksum");
  }
  return sums;
}

// Gives the names in table order, so comparisons with it also check the position of each column. A
// table that does not exist gives an empty list, not an error.
std::vector<std::string> columnsOf(const std::string& database, const std::string& table) {
  std::vector<std::string> names;
  for (const Record& r : rowkit::FetchRows(trov::db->Query(
           "SELECT COLUMN_NAME AS c FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=? AND TABLE_NAME=?"
           " ORDER BY ORDINAL_POSITION",
           database, table))) {
    names.push_back(r.Str("c"));
  }
  return names;
}

// Compares the created schema with the expected one in four passes: table by table (columns,
// engine, collation, comment), the number of tables, selected column details, then selected keys.
// A change to a definition usually needs its counterpart here.
TEST(Store, FirstStartCreatesEveryTable) {
  rowkit::testing::TestDatabase base;
  EXPECT_EQ(start(base), expectedLines());

  struct Case {
    const char* table;
    std::vector<std::string> columns;
    const char* comment;
  };
  const std::vector<std::string> stamps = {"created", "updated"};
  // Adds the two stamp columns at the end: with({"ident", "spec"}) gives ident, spec, created,
  // updated. Tables without stamps pass false; `records` and `rel_fw_bom` have `created` alone and
  // write their list out.
  auto with = [&](std::vector<std::string> cols, bool stamped = true) {
    if (stamped) cols.insert(cols.end(), stamps.begin(), stamps.end());
    return cols;
  };
  const Case cases[] = {
      {"client", with({"ident", "login", "role", "status", "name", "password", "openid", "avatar"}), "用户账户"},
      {"kestid", with({"kestid", "type", "serial", "bom"}), "KestID注册"},
      {"net_assign", with({"ident", "name", "title", "valid", "owner", "props"}), "SCHEDULER网络分配"},
      {"net_auth", with({"ident", "spec"}), "客户端网络授权"},
      {"scheduler", with({"ident", "type", "status", "host", "http_port", "tcp_port", "biz_addr"}), "调度服务账户"},
      {"courier", with({"id", "name", "seq", "status"}, false), "快递公司"},
      {"def_hw", with({"prod", "kind", "name", "seq"}, false), "硬件类型定义"},
      {"def_hw_config", with({"id", "prod", "part", "pos", "ver", "ext"}, false), "硬件配置"},
      {"def_prod", with({"code", "bom_class", "prod", "name", "mtpl"}, false), "硬件产品定义"},
      {"inventory", with({"id", "serial", "class", "plan", "status", "ref"}), "库存"},
      {"mfg_plan", with({"id", "sku", "class", "plan", "batch", "model", "count", "memo", "status", "creator"}),
       "生产计划"},
      {"sku",
       with({"id", "class", "prod_code", "material_id", "bom_edition", "comp", "hw_ver", "sw_ver", "oem", "memo",
             "status", "creator"}),
       "库存单元（产品）定义"},
      {"order_item", with({"order_id", "serial", "resources", "memo", "seq"}), "订单条目表"},
      {"orders", with({"id", "type", "client", "courier", "waybill", "memo", "status", "resources", "delivered"}),
       "设备订单表"},
      {"records", {"id", "serial", "operate", "memo", "creator", "created"}, "产品跟踪记录表"},
      {"repair", with({"id", "serial", "order_id", "status", "type", "creator"}), "维修记录表"},
      {"repair_item", with({"id", "repair_id", "serial", "memo", "substitute", "report", "creator"}), "维修条目表"},
      {"menu", with({"url", "parent", "title", "icon", "seq", "auth", "tag"}, false), "菜单（功能模块）定义"},
      {"oplog", with({"id", "operator", "oper", "args", "stat", "mesg"}), "操作记录"},
      {"tokens", with({"id", "app", "login", "name", "valid"}, false), "访问令牌"},
      {"def_fw", with({"prod", "name", "seq"}, false), "固件定义"},
      {"def_sw", with({"prod", "name", "seq"}, false), "软件产品定义"},
      {"pub_fw", with({"id", "rel_id", "hw_type", "netid", "memo", "creator"}), "固件发布控制"},
      {"pub_fw_device", with({"id", "pub_id", "serial", "status"}), "固件发布详情"},
      {"pub_sw", with({"prod", "rev", "cli_id", "forced", "memo", "creator"}), "软件发布控制"},
      {"rel_fw", with({"id", "prod", "rev", "vtype", "src", "memo", "creator"}), "固件版本定义"},
      {"rel_fw_bom", {"id", "rel_id", "bom", "created"}, "固件适用BOM"},
      {"rel_sw", with({"prod", "rev", "src", "memo", "creator"}), "软件版本定义"},
  };
  // A table added to kTables without a case here stops the test at this point instead of going
  // unchecked.
  ASSERT_EQ(std::size(cases), kTables.size());
  for (const Case& c : cases) {
    EXPECT_EQ(columnsOf(base.name(), c.table), c.columns) << c.table;
    Records info = rowkit::FetchRows(trov::db->Query(
        "SELECT ENGINE, TABLE_COLLATION, TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND "
        "TABLE_NAME=?",
        base.name(), c.table));
    // Has to be an ASSERT: a missing table gives no row, and the next lines read info[0].
    ASSERT_EQ(info.size(), 1u) << c.table;
    EXPECT_EQ(info[0].Str("ENGINE"), "InnoDB") << c.table;
    EXPECT_EQ(info[0].Str("TABLE_COLLATION"), "utf8mb4_unicode_ci") << c.table;
    EXPECT_EQ(info[0].Str("TABLE_COMMENT"), c.comment) << c.table;
  }
  // The loop above finds tables that are missing; this total finds those that are too many, such
  // as a new definition not yet listed in kTables.
  std::int64_t tables = 0;
  rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=?", base.name()),
               tables);
  EXPECT_EQ(tables, static_cast<std::int64_t>(kTables.size()));

  // Column details that the rest of the service relies on.
  struct Column {
    const char* table;
    const char* column;
    const char* type;
    const char* nullable;
    // The default as the server reports it, in SQL spelling. nullopt means that the column has no
    // default at all, "NULL" that its default is NULL, and "''" that it is the empty string; the
    // quotes belong to the expected text.
    std::optional<std::string> defaultValue;
    // What the server reports beside type and default: "auto_increment", or the "on update" clause
    // that separates `updated` from `created`.
    const char* extra;
    const char* comment;
  };
  const Column columns[] = {
      {"oplog", "id", "int(11)", "NO", std::nullopt, "auto_increment", ""},
      {"oplog", "stat", "int(11)", "NO", "0", "", "操作结果（HTTP返回码）"},
      {"oplog", "mesg", "varchar(1024)", "NO", "''", "", "操作结果描述"},
      {"oplog", "args", "longtext", "YES", "NULL", "", "操作参数"},
      {"oplog", "created", "datetime(3)", "NO", "current_timestamp(3)", "", ""},
      {"oplog", "updated", "datetime(3)", "NO", "current_timestamp(3)", "on update current_timestamp(3)", ""},
      {"client", "login", "bigint(20)", "YES", "NULL", "", "登录凭证（手机号）"},
      {"client", "password", "varchar(128)", "NO", "''", "", "密码（bcrypt）"},
      {"client", "avatar", "blob", "YES", "NULL", "", "头像"},
      {"kestid", "serial", "varchar(128)", "YES", "NULL", "", "整机序列号"},
      {"net_assign", "valid", "tinyint(4)", "NO", "1", "", "0=无效，1=有效"},
      {"net_assign", "owner", "bigint(20)", "YES", "0", "", "属主的手机号（仅针对B网）"},
      {"scheduler", "type", "char(1)", "NO", std::nullopt, "", "A或B"},
      {"orders", "status", "tinyint(4)", "NO", "1", "", "状态：0=待发货；1=发货中；2=已签收；3=已取消/退货"},
      {"orders", "delivered", "datetime(3)", "YES", "NULL", "", "发货时间"},
      {"menu", "auth", "bigint(20)", "NO", "0", "", "权限控制（角色）"},
      {"sku", "oem", "char(1)", "NO", "'0'", "", "OEM厂商代号（A~Z，默认为0表示非OEM）"},
      {"repair_item", "substitute", "varchar(32)", "YES", "''", "", "替换SN：为空时表示不替换，非空时表示新部件的SN"},
      {"pub_sw", "cli_id", "varchar(255)", "NO", "''", "", "发布对象ID（空表示公版）"},
      {"tokens", "valid", "bigint(20)", "NO", std::nullopt, "", "有效截止时间戳"},
      {"rel_fw_bom", "rel_id", "int(11)", "NO", std::nullopt, "", "固件版本ID"},
  };
  for (const Column& c : columns) {
    Records r = rowkit::FetchRows(trov::db->Query(
        "SELECT COLUMN_TYPE AS t, IS_NULLABLE AS n, COLUMN_DEFAULT AS d, EXTRA AS e, COLUMN_COMMENT AS m"
        " FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=? AND TABLE_NAME=? AND COLUMN_NAME=?",
        base.name(), c.table, c.column));
    // Stops at a misspelt or dropped column, since r[0] would not exist below.
    ASSERT_EQ(r.size(), 1u) << c.table << "." << c.column;
    std::string where = std::string(c.table) + "." + c.column;
    EXPECT_EQ(r[0].Str("t"), c.type) << where;
    EXPECT_EQ(r[0].Str("n"), c.nullable) << where;
    // NStr gives the text together with whether there is one, which keeps "no default" apart from
    // an empty text: tokens.valid expects ("", false), client.password ("''", true).
    EXPECT_EQ(r[0].NStr("d"), std::pair(c.defaultValue.value_or(""), c.defaultValue.has_value())) << where;
    EXPECT_EQ(r[0].Str("e"), c.extra) << where;
    EXPECT_EQ(r[0].Str("m"), c.comment) << where;
  }

  // Keys that callers rely on (duplicate-key messages name them).
  struct Key {
    const char* table;
    const char* key;
    // The key's columns in index order, joined by commas without spaces, as GROUP_CONCAT gives
    // them. The order counts: an index on (type, status) serves a search by type alone, one on
    // (status, type) does not.
    const char* columns;
    bool unique;
  };
  const Key keys[] = {
      {"client", "login", "login", true},          {"client", "openid", "openid", true},
      {"kestid", "serial", "serial", true},         {"net_assign", "PRIMARY", "ident,name", true},
      {"net_assign", "name", "valid,name", false},  {"inventory", "sn", "serial", true},
      {"sku", "edition", "prod_code,bom_edition", true}, {"sku", "material", "material_id", true},
      {"def_prod", "bom", "bom_class", true},       {"rel_fw", "apply", "prod,rev,vtype", true},
      {"pub_fw_device", "apply", "pub_id,serial", true}, {"repair_item", "idx_sn", "serial,repair_id", true},
      {"orders", "idx_type_status", "type,status", false}, {"oplog", "created", "created", false},
      {"pub_sw", "PRIMARY", "prod,rev,cli_id", true}, {"rel_fw_bom", "apply", "rel_id,bom", true},
  };
  for (const Key& k : keys) {
    // STATISTICS has one row per column of an index, so the columns are gathered into one text. An
    // aggregate without GROUP BY gives one row even when nothing matches, so r.at(0) exists for a
    // missing index too, with NULL in both values.
    Records r = rowkit::FetchRows(trov::db->Query(
        "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) AS cols, MIN(NON_UNIQUE) AS nu"
        " FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=? AND TABLE_NAME=? AND INDEX_NAME=?",
        base.name(), k.table, k.key));
    EXPECT_EQ(r.at(0).Str("cols"), k.columns) << k.table << " " << k.key;
    // The server's flag is the reverse of `unique`: NON_UNIQUE is 0 for a unique index.
    EXPECT_EQ(r.at(0).Int("nu"), k.unique ? 0 : 1) << k.table << " " << k.key;
  }
}

// Compares the seeds on a fresh database: first the row counts of all tables, then the contents.
// Changing a seed row means changing its copy here, and adding one also changes the count.
TEST(Store, SeedRows) {
  rowkit::testing::TestDatabase base;
  start(base);
  struct Case {
    const char* table;
    std::int64_t rows;
  };
  const Case counts[] = {{"menu", 22}, {"courier", 9}, {"def_hw", 12}, {"def_hw_config", 9}, {"def_sw", 5}, {"def_fw", 6}};
  for (const Case& c : counts) EXPECT_EQ(count(c.table), c.rows) << c.table;
  // Every table without an entry in `counts` must be empty after the first start: 28 tables less
  // the 6 seeded ones leaves 22.
  for (const auto& t : kTables) {
    bool seeded = false;
    // `t` is a std::string, so this compares the characters and not two pointers.
    for (const Case& c : counts) seeded |= t == c.table;
    if (!seeded) {
      EXPECT_EQ(count(t), 0) << t;
    }
  }

  // Records hold their values as text, hence "0" for a number. The ORDER BY is needed because the
  // lists are compared in order, and SQL promises none without it.
  EXPECT_EQ(rowkit::FetchRows(trov::db->Query("SELECT id,name,seq,status FROM courier ORDER BY seq")),
            (Records{{{"id", "sfx"}, {"name", "顺丰"}, {"seq", "0"}, {"status", "0"}},
                     {{"id", "dpx"}, {"name", "德邦"}, {"seq", "1"}, {"status", "0"}},
                     {{"id", "ems"}, {"name", "EMS"}, {"seq", "2"}, {"status", "0"}},
                     {{"id", "sto"}, {"name", "申通"}, {"seq", "3"}, {"status", "0"}},
                     {{"id", "zto"}, {"name", "中通"}, {"seq", "4"}, {"status", "0"}},
                     {{"id", "yto"}, {"name", "圆通"}, {"seq", "5"}, {"status", "0"}},
                     {{"id", "ydx"}, {"name", "韵达"}, {"seq", "6"}, {"status", "0"}},
                     {{"id", "bsx"}, {"name", "百世"}, {"seq", "7"}, {"status", "0"}},
                     {{"id", "any"}, {"name", "其他"}, {"seq", "8"}, {"status", "0"}}}));
  EXPECT_EQ(rowkit::FetchRows(trov::db->Query("SELECT prod,name,seq FROM def_fw ORDER BY seq")),
            (Records{{{"prod", "station.rdt"}, {"name", "rdt"}, {"seq", "0"}},
                     {{"prod", "station.ptt"}, {"name", "ptt"}, {"seq", "1"}},
                     {{"prod", "station.rom"}, {"name", "rom"}, {"seq", "2"}},
                     {{"prod", "station.app"}, {"name", "app"}, {"seq", "3"}},
                     {{"prod", "camera.ruod"}, {"name", "ruod"}, {"seq", "4"}},
                     {{"prod", "camera.vuod"}, {"name", "vuod"}, {"seq", "5"}}}));
  // Sorted by `id` because `pos` repeats within a product: lens and gps of the camera both have 0,
  // so sorting by it would leave their order open.
  EXPECT_EQ(rowkit::FetchRows(trov::db->Query("SELECT id,prod,part,ver,pos,ext FROM def_hw_config ORDER BY id")),
            (Records{{{"id", "1"}, {"prod", "camera"}, {"part", "lens"}, {"ver", "1"}, {"pos", "0"}, {"ext", "1"}},
                     {{"id", "2"}, {"prod", "camera"}, {"part", "pir"}, {"ver", "1"}, {"pos", "1"}, {"ext", "1"}},
                     {{"id", "3"}, {"prod", "camera"}, {"part", "vuod"}, {"ver", "2"}, {"pos", "2"}, {"ext", "0"}},
                     {{"id", "4"}, {"prod", "camera"}, {"part", "ruod"}, {"ver", "2"}, {"pos", "4"}, {"ext", "0"}},
                     {{"id", "5"}, {"prod", "camera"}, {"part", "gps"}, {"ver", "0"}, {"pos", "0"}, {"ext", "1"}},
                     {{"id", "6"}, {"prod", "camera"}, {"part", "4g"}, {"ver", "0"}, {"pos", "1"}, {"ext", "1"}},
                     {{"id", "7"}, {"prod", "camera"}, {"part", "solar"}, {"ver", "0"}, {"pos", "2"}, {"ext", "1"}},
                     {{"id", "8"}, {"prod", "station"}, {"part", "ptt"}, {"ver", "2"}, {"pos", "0"}, {"ext", "0"}},
                     {{"id", "9"}, {"prod", "station"}, {"part", "rdt"}, {"ver", "2"}, {"pos", "2"}, {"ext", "0"}}}));
  // Rows of kind 1 have seq 0 to 2 and rows of kind 0 have -1 to -9. Descending order therefore
  // lists kind 1 first, and as no seq occurs twice the order is fixed.
  EXPECT_EQ(rowkit::FetchRows(trov::db->Query("SELECT prod,kind,name,seq FROM def_hw ORDER BY seq DESC")),
            (Records{{{"prod", "dunmoor"}, {"kind", "1"}, {"name", "传感器基站"}, {"seq", "2"}},
                     {{"prod", "station"}, {"kind", "1"}, {"name", "基站"}, {"seq", "1"}},
                     {{"prod", "camera"}, {"kind", "1"}, {"name", "红外相机"}, {"seq", "0"}},
                     {{"prod", "ptt"}, {"kind", "0"}, {"name", "基站PTT板"}, {"seq", "-1"}},
                     {{"prod", "rdt"}, {"kind", "0"}, {"name", "基站RDT板"}, {"seq", "-2"}},
                     {{"prod", "vuod"}, {"kind", "0"}, {"name", "相机主板"}, {"seq", "-3"}},
                     {{"prod", "ruod"}, {"kind", "0"}, {"name", "相机通信板"}, {"seq", "-4"}},
                     {{"prod", "gps"}, {"kind", "0"}, {"name", "GPS模组"}, {"seq", "-5"}},
                     {{"prod", "4g"}, {"kind", "0"}, {"name", "4G模组"}, {"seq", "-6"}},
                     {{"prod", "solar"}, {"kind", "0"}, {"name", "太阳能电池"}, {"seq", "-7"}},
                     {{"prod", "lens"}, {"kind", "0"}, {"name", "镜头模组"}, {"seq", "-8"}},
                     {{"prod", "pir"}, {"kind", "0"}, {"name", "红外模组"}, {"seq", "-9"}}}));
  // The app products: short Latin codes, Chinese names, seq 0 to 4.
  Records apps = rowkit::FetchRows(trov::db->Query("SELECT prod,name,seq FROM def_sw ORDER BY seq"));
  // Must stop here on another count, as the loop would otherwise check too few rows or none and
  // still pass.
  ASSERT_EQ(apps.size(), 5u);
  for (std::size_t i = 0; i < apps.size(); ++i) {
    // Sorted by seq, row i must have seq i, which rules out gaps, duplicates and a start other
    // than 0.
    EXPECT_EQ(apps[i].Int("seq"), static_cast<std::int64_t>(i));
    std::string prod = apps[i].Str("prod");
    EXPECT_TRUE(!prod.empty() && std::all_of(prod.begin(), prod.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        << prod;
    // A first byte above 0x7f means that the UTF-8 name begins with a character outside ASCII. The
    // cast matters where char is signed: such bytes are negative there and would fail the
    // comparison.
    EXPECT_GT(static_cast<unsigned char>(apps[i].Str("name")[0]), 0x7f) << prod;
  }

  // The menu mirrors the module table.
  EXPECT_EQ(rowkit::FetchRows(trov::db->Query("SELECT * FROM menu WHERE url IN ('/user','/produce/plan','/tnw/net_map')"
                                              " ORDER BY url")),
            (Records{{{"url", "/produce/plan"}, {"parent", "produce"}, {"title", "生产计划"}, {"icon", ""},
                      {"seq", "1"}, {"auth", "20890720927744"}, {"tag", "erp"}},
                     {{"url", "/tnw/net_map"}, {"parent", ""}, {"title", "网络地图"}, {"icon", ""}, {"seq", "2"},
                      {"auth", "70368744177664"}, {"tag", "tanwick"}},
                     {{"url", "/user"}, {"parent", ""}, {"title", "用户"}, {"icon", "user-outlined"}, {"seq", "1"},
                      {"auth", "1099511627776"}, {"tag", "erp"}}}));
  for (const Record& r : rowkit::FetchRows(trov::db->Query("SELECT url,auth FROM menu"))) {
    // `auth` is a signed bigint while the module's bits are unsigned, so the value is cast before
    // comparing; a mask using the top bit would come back negative.
    EXPECT_EQ(static_cast<std::uint64_t>(r.Int("auth")), kestlib::moduleOf(r.Str("url")).Auth.bits()) << r.Str("url");
  }
}

// Starts twice on one database with two edits in between: a row in a table that has no seed, and a
// changed seed row. Neither may be touched by the second start.
TEST(Store, SecondStartChangesNothing) {
  rowkit::testing::TestDatabase base;
  start(base);
  trov::db->Exec("INSERT INTO scheduler (ident, type) VALUES ('ab', 'A')");
  trov::db->Exec("UPDATE courier SET name='顺丰速运' WHERE id='sfx'");
  // Taken after the edits, so that the comparison shows the effect of the second start alone.
  auto before = checksums();
  EXPECT_EQ(start(base), expectedLines());
  EXPECT_EQ(checksums(), before);
  std::string name;
  // Read through the pool that the second start opened. The checksums already cover this row; the
  // direct look makes a failure readable.
  rowkit::Scan(trov::db->QueryRow("SELECT name FROM courier WHERE id='sfx'"), name);
  EXPECT_EQ(name, "顺丰速运");
}

// A thread that holds a transaction of `db` and asks it for another connection: raised on the
// pool InitDB opens, logged once per call stack with the use going on once the program chose so.
TEST(Store, NestedUsesRaiseOrAreLoggedOncePerCallStack) {
  rowkit::testing::TestDatabase base;
  start(base);
  // Asks the pool, not the transaction, for its connection. That makes it a nested use while this
  // thread has a transaction open, and an ordinary query otherwise.
  auto use = [] {
    std::int64_t one = 0;
    rowkit::Scan(trov::db->QueryRow("SELECT 1"), one);
    return one;
  };
  {
    auto [tx, finish] = rowkit::Begin(*trov::db);
    EXPECT_THROW(use(), platform::stack::TracedError);
    // Ends the transaction before the next part, whose own Begin would otherwise be a nested use
    // itself.
    finish();
  }
  // Has to follow the raising part: from here on the same request is logged and goes on. A new
  // `start` would bring back a pool that raises.
  trov::logNestedUse();
  logra_test::CapturedRecords log;
  {
    auto [tx, finish] = rowkit::Begin(*trov::db);
    // The three turns call from the same place and so share one call stack, which gives one
    // record; the call on the next line comes from another place and gives the second.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(use(), 1);  // one call stack
    EXPECT_EQ(use(), 1);                               // another
    finish();
  }
  EXPECT_EQ(use(), 1);  // no transaction open: not nested
  int logged = 0;
  for (const auto& item : log.items()) {
    // Other records may be captured as well, so only those with the nested-use message count.
    if (item.Mesg != rowkit::kNestedUse) continue;
    ++logged;
    // The record must lead to the caller: its body has to name this source file, which it can do
    // only through the call stack.
    EXPECT_NE(logra_test::body(item).find("store_test.cpp"), std::string::npos) << "no call stack";
  }
  // Four nested uses from two places give two records; the use after the transaction adds none.
  EXPECT_EQ(logged, 2);
}

// Leaves the seeded tables in three states before the second start: emptied (courier), partly
// emptied (menu, def_hw, def_sw) and untouched (def_hw_config, def_fw).
TEST(Store, OnlyEmptyTablesAreSeededAgain) {
  rowkit::testing::TestDatabase base;
  start(base);
  trov::db->Exec("DELETE FROM menu WHERE url<>'/user'");
  trov::db->Exec("DELETE FROM courier");
  trov::db->Exec("DELETE FROM def_hw WHERE prod='pir'");
  trov::db->Exec("DELETE FROM def_sw WHERE seq>0");
  start(base);
  struct Case {
    const char* table;
    std::int64_t rows;
  };
  // Only courier was empty, so it alone is back at its full 9 rows. menu and def_sw stay at the
  // one row left, and def_hw at 12 - 1 = 11: deleted seed rows do not return while any row
  // remains.
  const Case cases[] = {{"menu", 1}, {"courier", 9}, {"def_hw", 11}, {"def_hw_config", 9}, {"def_sw", 1}, {"def_fw", 6}};
  for (const Case& c : cases) EXPECT_EQ(count(c.table), c.rows) << c.table;

  // Each seed table decides alone: an emptied one is seeded with the others left as they are.
  trov::db->Exec("DELETE FROM def_fw");
  trov::initTable("def_fw", {{{"prod", "x.y"}, {"name", "y"}}});
  // The table now holds x.y, so this call inserts nothing, although its own row is new.
  trov::initTable("def_fw", {{{"prod", "x.z"}, {"name", "z"}}});
  EXPECT_EQ(rowkit::FetchRows(trov::db->Query("SELECT prod FROM def_fw")), (Records{{{"prod", "x.y"}}}));
}

// Replaces `orders` by a table of another shape and starts again. The definitions create a table
// only where none exists, so an edited definition does not reach a database that already has the
// table.
TEST(Store, ExistingTableWithOtherColumnsIsLeftAlone) {
  rowkit::testing::TestDatabase base;
  start(base);
  trov::db->Exec("DROP TABLE orders");
  trov::db->Exec("CREATE TABLE orders (id INT PRIMARY KEY, note VARCHAR(8)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  trov::db->Exec("INSERT INTO orders VALUES (1, 'kept')");
  // The output is the full list again, orders.sql included: a line says that the definition was
  // run, not that a table was created.
  EXPECT_EQ(start(base), expectedLines());
  EXPECT_EQ(columnsOf(base.name(), "orders"), (std::vector<std::string>{"id", "note"}));
  EXPECT_EQ(rowkit::FetchRows(trov::db->Query("SELECT * FROM orders")), (Records{{{"id", "1"}, {"note", "kept"}}}));
}

TEST(Store, SeedInsertFailureLeavesTheTableAsItWas) {
  rowkit::testing::TestDatabase base;
  start(base);
  // Needed for the test to reach the insert: with rows in the table initTable would return at once
  // and raise nothing.
  trov::db->Exec("DELETE FROM def_fw");
  // Two rows with one key: the second fails and the first is rolled back with it.
  EXPECT_THROW(trov::initTable("def_fw", {{{"prod", "a.b"}, {"name", "b"}}, {{"prod", "a.b"}, {"name", "c"}}}),
               rowkit::DbError);
  // An empty table also means that the next start can seed it again; one row left over would
  // prevent that for good.
  EXPECT_EQ(count("def_fw"), 0);
}

// Needs no database of its own: proc reads the carried schema, and the last start is meant to fail
// at connecting.
TEST(Store, Failures) {
  EXPECT_ANY_THROW(trov::proc("schema/none", [](std::string_view) {}));
  testing::internal::CaptureStdout();
  std::vector<std::string> seen;
  // The first 38 characters are enough to tell the texts apart: 27 up to the table name, then
  // "`repair` (" and the line end fill the other 11, while the longer name is cut at
  // "`repair_ite". Each piece is copied into a string, so `seen` does not depend on the handed
  // text.
  trov::proc("schema/erp/repair", [&](std::string_view text) { seen.emplace_back(text.substr(0, 38)); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "init table: repair.sql\ninit table: repair_item.sql\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"CREATE TABLE IF NOT EXISTS `repair` (\n",
                                            "CREATE TABLE IF NOT EXISTS `repair_ite"}));
  // Nothing listens at this loopback address: the start fails with the connection error.
  EXPECT_THROW(trov::InitDB("127.0.0.254", "x", "trov"), rowkit::DbError);
}

}  // namespace
