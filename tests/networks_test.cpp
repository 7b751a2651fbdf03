// The scheduler registry and the master keys as clients meet them on the real binary: one table
// of requests against "/api/cfg/svr" with the rows they leave, and "/api/masterkey" with a log
// that never shows a key.
#include "tests/harness/trov_process.h"

#include "kestlib/role.h"
#include "platform/httpc/url.h"
#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

namespace {

namespace bb = trov::blackbox;
namespace bj = boost::json;

// Drives the scheduler routes and the key listing over HTTP, and reads the database directly to
// see what a request really stored. The scheduler tests share one process, so their tables are
// emptied before a test runs, and requests go out as form posts or query strings carrying the
// caller's token. One test walks a scheduler's life from creation to deletion, with a table of
// requests in the middle that must leave the rows alone. Another holds a row lock from its own
// transaction to force the order of a delete and a network write. The key test starts its own
// processes because it needs other settings.
bj::object envelope(const platform::httpc::Response& reply) {
  try {
    return bj::parse(reply.body).as_object();
  } catch (const std::exception&) {
    ADD_FAILURE() << "not an envelope: " << reply.body;
    return {};
  }
}

// A JSON text as it stands, anything else as JSON.
std::string str(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : bj::serialize(v); }

// Names and values are both escaped, so a "&" or "=" inside a value cannot split a field. The
// separator is added only once something has been written: factory 3 and type B give
// "factory=3&type=B", and an empty list gives an empty string.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += (out.empty() ? "" : "&") + platform::httpc::escape(name) + "=" + platform::httpc::escape(value);
  return out;
}

// Rows with an equal creation time fall back to ident order, so the position of a row does not
// reliably tell which was created first.
rowkit::Records schedulers() {
  return rowkit::FetchRows(bb::Database::get().pool().Query("SELECT * FROM scheduler ORDER BY created, ident"));
}

// The process and the database outlive a single test; what a test may rely on is a ready service
// and two empty tables.
class SchedulerRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Slots 3 and 7 have keys and can create schedulers. Slot 5 has an empty key and slot 4 none,
    // and the request table expects both to be refused as undefined.
    trov_ = std::make_unique<bb::TrovProcess>(bb::Config().set("id_mgr", "{3: '0xA1B2', 7: seven, 5: ''}"));
  }
  static void TearDownTestSuite() {
    // Null when the constructor threw; otherwise the exit status of the shared process is part of
    // the result.
    if (trov_) {
      EXPECT_EQ(trov_->stop(), 0);
    }
    trov_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(trov_->ready());
    // Rows left by an earlier test would break the exact row counts below, and leftover networks
    // could block a delete.
    bb::Database::get().pool().Exec("DELETE FROM scheduler");
    bb::Database::get().pool().Exec("DELETE FROM net_assign");
  }

  static platform::httpc::Response post(const std::string& token, const std::vector<std::pair<std::string, std::string>>& fields) {
    platform::httpc::Headers headers;
    headers.add("Content-Type", "application/x-www-form-urlencoded");
    // The caller's list is copied because the token is added as one more field; it goes in the
    // body, not in the URL.
    auto all = fields;
    all.emplace_back("t", token);
    return trov_->call("POST", "/api/cfg/svr", form(all), headers);
  }

  static inline std::unique_ptr<bb::TrovProcess> trov_;
};

// The steps build on one another: the two schedulers created first are the rows that the request
// table must not touch, and the same two are then updated, listed and, for the first, deleted.
TEST_F(SchedulerRegistry, CreatesChangesListsAndDeletesSchedulers) {
  auto& db = bb::Database::get().pool();
  const std::string admin = trov_->signIn(13900000001, kestlib::RoleAdmin.bits(), "管理员");
  const std::string customer = trov_->signIn(13900000002, kestlib::RoleCustomer.bits(), "客户");
  const std::string developer = trov_->signIn(13900000003, kestlib::RoleDeveloper.bits(), "研发");

  // The help names every check.
  std::string help = trov_->get("/api/cfg/svr?help&t=" + admin).body;
  for (const char* text : {"获取/配置Scheduler账户参数", "必须是长度为32的16进制字符串（由0-9、a-f构成）", "必须是0~254之间的整数", "A或B",
                           "必须是0或者1", "必须是1~65535之间的整数", "外网TCP服务端口"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << " in " << help;
  }

  // An empty registry lists null.
  bj::object none = envelope(trov_->get("/api/cfg/svr?t=" + admin));
  EXPECT_EQ(none.at("code"), 200);
  EXPECT_TRUE(none.at("data").is_null());
  EXPECT_EQ(none.at("mesg"), "0 schedulers");

  // A create: a new ident of the slot, status 0 and ports 0 unless given.
  bj::object made = envelope(post(admin, {{"factory", "3"}, {"type", "B"}}));
  ASSERT_EQ(made.at("code"), 200) << bj::serialize(made);
  auto rows = schedulers();
  ASSERT_EQ(rows.size(), 1u);
  const std::string ident = rows[0].Str("ident");
  // The ident starts with the slot as two hex digits, 3 giving "03", and 30 more digits fill it to
  // the 32 that the parameter check demands.
  EXPECT_TRUE(std::regex_match(ident, std::regex("03[0-9a-f]{30}"))) << ident;
  EXPECT_EQ(str(made.at("mesg")), "成功创建通信标识'" + ident + "'");
  EXPECT_EQ(rows[0].Str("type"), "B");
  EXPECT_EQ(rows[0].Int("status"), 0);
  EXPECT_EQ(rows[0].Str("host"), "");
  EXPECT_EQ(rows[0].Int("http_port"), 0);
  EXPECT_EQ(rows[0].Int("tcp_port"), 0);
  ASSERT_EQ(envelope(post(admin, {{"factory", "7"}, {"type", "A"}, {"host", "::1"}, {"http_port", "6000"},
                                  {"tcp_port", "7000"}, {"status", "1"}}))
                .at("code"),
            200);
  rows = schedulers();
  ASSERT_EQ(rows.size(), 2u);
  // The other scheduler is found by exclusion, since the order of the two rows is not certain when
  // they share a creation time.
  const std::string second = rows[0].Str("ident") == ident ? rows[1].Str("ident") : rows[0].Str("ident");
  auto row = [&](const std::string& id) { return rowkit::FetchRows(db.Query("SELECT * FROM scheduler WHERE ident=?", id)); };
  EXPECT_EQ(row(second).at(0).Str("host"), "::1");
  EXPECT_EQ(row(second).at(0).Int("status"), 1);

  // Well formed, with 32 hex digits, so it passes the parameter check and reaches the lookup: an
  // update then answers 404, while a delete answers 200.
  const std::string unknown = "07" + std::string(30, 'e');
  // An empty errs means that the reply's data is not compared, as for refusals that come after the
  // parameter check.
  struct Case {
    const char* name;
    std::string method;
    std::string token;
    std::vector<std::pair<std::string, std::string>> fields;
    int code;
    std::string mesg;              // exact
    std::vector<std::string> errs;  // the 400's data, when the parameter check refused
  } cases[] = {
      {"factory beyond 254", "POST", admin, {{"factory", "255"}, {"type", "A"}}, 400, "调用参数错误",
       {"'factory'必须是0~254之间的整数"}},
      {"negative factory", "POST", admin, {{"factory", "-1"}, {"type", "A"}}, 400, "调用参数错误",
       {"'factory'必须是0~254之间的整数"}},
      {"factory without a key", "POST", admin, {{"factory", "4"}, {"type", "A"}}, 400, "调用参数错误",
       {"factory（工厂标识） '4'未定义"}},
      {"factory with an empty key", "POST", admin, {{"factory", "5"}, {"type", "A"}}, 400, "调用参数错误",
       {"factory（工厂标识） '5'未定义"}},
      {"no factory", "POST", admin, {{"type", "A"}}, 400, "新建通信标识时需要'factory'参数", {}},
      {"no type", "POST", admin, {{"factory", "3"}}, 400, "新建通信标识时需要'type'参数", {}},
      {"ident of 31", "POST", admin, {{"ident", std::string(31, 'a')}}, 400, "调用参数错误", {"'ident'的长度必须是32字节"}},
      {"ident of 33", "POST", admin, {{"ident", std::string(33, 'a')}}, 400, "调用参数错误", {"'ident'的长度必须是32字节"}},
      {"ident beyond f", "POST", admin, {{"ident", std::string(31, 'a') + "g"}}, 400, "调用参数错误",
       {"'ident'必须是16进制字符串"}},
      {"type C", "POST", admin, {{"factory", "3"}, {"type", "C"}}, 400, "调用参数错误", {"'type'必须是'A'或'B'"}},
      {"status 2", "POST", admin, {{"ident", ident}, {"status", "2"}}, 400, "调用参数错误",
       {"'2'不是合法的status（必须是0或者1）"}},
      {"http_port 0", "POST", admin, {{"ident", ident}, {"http_port", "0"}}, 400, "调用参数错误",
       {"'http_port'必须是1~65535之间的整数"}},
      {"http_port negative", "POST", admin, {{"ident", ident}, {"http_port", "-80"}}, 400, "调用参数错误",
       {"'http_port'必须是1~65535之间的整数"}},
      {"tcp_port 65536", "POST", admin, {{"ident", ident}, {"tcp_port", "65536"}}, 400, "调用参数错误",
       {"'tcp_port'必须是1~65535之间的整数"}},
      {"an unknown ident", "POST", admin, {{"ident", unknown}, {"host", "x.example"}}, 404, "通信标识'" + unknown + "'不存在", {}},
      {"a customer may not create", "POST", customer, {{"factory", "3"}, {"type", "B"}}, 403, "您没有网络管理权限", {}},
      {"a customer may not list all", "GET", customer, {}, 403, "您没有网络管理权限", {}},
      {"a customer may not list type A", "GET", customer, {{"type", "A"}}, 403, "您没有网络管理权限", {}},
      {"a customer may not delete", "DELETE", customer, {{"ident", ident}}, 403, "您没有网络管理权限", {}},
      {"another method", "PUT", admin, {{"ident", ident}, {"host", "changed.example"}}, 200, "", {}},
      {"delete without ident", "DELETE", admin, {}, 400, "'ident'不能为空", {}},
      {"delete of an unknown ident", "DELETE", admin, {{"ident", unknown}}, 200, "OK", {}},
      {"no token", "GET", "", {}, 401, "session not found", {}},
  };
  for (const auto& c : cases) {
    auto fields = c.fields;
    fields.emplace_back("t", c.token);
    // Methods other than POST carry their fields and the token in the query string.
    auto reply = c.method == "POST" ? post(c.token, c.fields) : trov_->call(c.method, "/api/cfg/svr?" + form(fields));
    bj::object e = envelope(reply);
    // Indexing a missing key yields null instead of throwing, so a malformed reply fails its own
    // case and the loop goes on to the next.
    EXPECT_EQ(e["code"], c.code) << c.name << ": " << reply.body;
    if (c.code != 401) {
      EXPECT_EQ(str(e["mesg"]), c.mesg) << c.name;
    }
    if (!c.errs.empty()) {
      bj::array errs;
      for (const auto& err : c.errs) errs.emplace_back(err);
      // The whole array is compared, so an additional error or a different order fails too.
      EXPECT_EQ(e["data"], bj::value(errs)) << c.name;
    }
    if (c.method == "PUT") {
      EXPECT_TRUE(e["data"].is_null()) << c.name;
    }
    // Checked after each case, so a request that stored something is named by the first case that
    // fails. An accepted create would give a third row, an accepted delete would leave one, and
    // the PUT would show as a changed host.
    EXPECT_EQ(schedulers().size(), 2u) << c.name << ": nothing stored";
    EXPECT_EQ(row(ident).at(0).Str("host"), "") << c.name << ": nothing changed";
  }

  // An update changes the given columns only; a type on this path changes nothing.
  bj::object changed = envelope(post(admin, {{"ident", ident}, {"host", "sched.example"}, {"http_port", "8080"}, {"type", "A"}}));
  EXPECT_EQ(changed.at("code"), 200);
  EXPECT_EQ(str(changed.at("mesg")), "通信标识'" + ident + "'已更新");
  // Kept as a snapshot for the comparison after the request that sends only the ident.
  rowkit::Record after = row(ident).at(0);
  EXPECT_EQ(after.Str("host"), "sched.example");
  EXPECT_EQ(after.Int("http_port"), 8080);
  EXPECT_EQ(after.Int("tcp_port"), 0);
  EXPECT_EQ(after.Int("status"), 0);
  EXPECT_EQ(after.Str("type"), "B");
  // The ident alone changes nothing and answers the same; letter case does not matter.
  std::string upper = ident;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  bj::object same = envelope(post(admin, {{"ident", upper}}));
  EXPECT_EQ(same.at("code"), 200);
  EXPECT_EQ(str(same.at("mesg")), "通信标识'" + upper + "'已更新");
  // The full record is compared, so a change in any column would show. The message above echoes
  // the ident in the case it was sent, though the stored one is lower case.
  EXPECT_EQ(row(ident).at(0), after);

  // Lists: all, by type, by status. Type B is the list of customers (bit 46) and developers
  // (bit 43), and only theirs.
  EXPECT_EQ(envelope(trov_->get("/api/cfg/svr?t=" + admin)).at("mesg"), "2 schedulers");
  EXPECT_EQ(envelope(trov_->get("/api/cfg/svr?type=B&t=" + admin)).at("code"), 403);
  for (const std::string& token : {customer, developer}) {
    bj::object listed = envelope(trov_->get("/api/cfg/svr?type=B&t=" + token));
    ASSERT_EQ(listed.at("code"), 200) << bj::serialize(listed);
    ASSERT_EQ(listed.at("data").as_array().size(), 1u);
    EXPECT_EQ(str(listed.at("data").at(0).at("ident")), ident);
    // The list gives the port as a JSON string, although the column reads as the integer 8080.
    EXPECT_EQ(listed.at("data").at(0).at("http_port"), "8080");
  }
  // Only the second scheduler was created with status 1; the first has kept its default of 0.
  bj::object disabled = envelope(trov_->get("/api/cfg/svr?status=1&t=" + admin));
  ASSERT_EQ(disabled.at("data").as_array().size(), 1u);
  EXPECT_EQ(str(disabled.at("data").at(0).at("ident")), second);

  // A scheduler with network rows, deleted ones too, stays; without them it goes.
  db.Exec("INSERT INTO net_assign (ident,name,valid,props) VALUES (?,?,0,'{}')", ident, "B:100001");
  bj::object locked = envelope(trov_->call("DELETE", "/api/cfg/svr?t=" + admin + "&ident=" + ident));
  EXPECT_EQ(locked.at("code"), 423);
  EXPECT_EQ(str(locked.at("mesg")), "账户" + ident + "下有网络，不能删除");
  EXPECT_EQ(row(ident).size(), 1u);
  db.Exec("DELETE FROM net_assign");
  bj::object deleted = envelope(trov_->call("DELETE", "/api/cfg/svr?t=" + admin + "&ident=" + ident));
  EXPECT_EQ(deleted.at("code"), 200);
  EXPECT_EQ(deleted.at("mesg"), "OK");
  EXPECT_TRUE(row(ident).empty());
}

// The order matters: take the lock, start the delete, see it waiting, commit, then join.
// Committing before the delete waits would prove nothing about the lock.
TEST_F(SchedulerRegistry, ADeleteWaitsForANetworkWriteOnItsSchedulerAndThenCountsIt) {
  auto& db = bb::Database::get().pool();
  const std::string admin = trov_->signIn(13900000001, kestlib::RoleAdmin.bits(), "管理员");
  ASSERT_EQ(envelope(post(admin, {{"factory", "3"}, {"type", "B"}})).at("code"), 200);
  const std::string ident = schedulers().at(0).Str("ident");

  // A network write in progress: it share-locks the scheduler row and adds a row, not committed.
  auto [tx, finish] = rowkit::Begin(db);
  // A share lock still admits other share locks but holds off an exclusive one, so the delete
  // cannot pass this row until the transaction ends.
  tx.Query("SELECT ident FROM scheduler WHERE ident=? LOCK IN SHARE MODE", ident);
  tx.Exec("INSERT INTO net_assign (ident,name,props) VALUES (?,?,'{}')", ident, "B:100001");
  // Written by the thread and read only after the join, so it needs no mutex.
  std::optional<bj::object> answer;
  std::thread deleting([&] { answer = envelope(trov_->call("DELETE", "/api/cfg/svr?t=" + admin + "&ident=" + ident)); });
  // The delete waits on the row lock (its count would not see the uncommitted row); then the
  // write commits and the delete counts it.
  bool waiting = false;
  // At most 3000 rounds with pauses of 10 ms, so roughly 30 seconds plus the time of the queries,
  // before the wait is given up.
  for (int i = 0; i < 3000 && !waiting; ++i) {
    std::int64_t n = 0;
    // A statement of the delete on the scheduler table that does not end: it waits for the lock.
    rowkit::Scan(db.QueryRow("SELECT COUNT(*) FROM information_schema.processlist WHERE COMMAND='Query' "
                             "AND INFO LIKE '%scheduler%' AND ID<>CONNECTION_ID()"),
                 n);
    waiting = n > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Not a fatal assertion: returning here would destroy a thread that is still joinable, which
  // terminates the program.
  EXPECT_TRUE(waiting) << "the delete never waited for the lock";
  // Must come before the join, because the delete cannot answer while this transaction holds the
  // lock.
  finish();
  deleting.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["code"], 423) << bj::serialize(*answer);
  EXPECT_EQ(schedulers().size(), 1u);
}

TEST(MasterKeys, AnswersTheConfiguredKeysByTheirSlotTextsAndNeverLogsThem) {
  bb::TrovProcess trov(bb::Config().set("id_mgr", "{2: '0xC0FFEE', 10: 'ten key', 255: 'accounts key'}"));
  ASSERT_TRUE(trov.ready());
  auto reply = trov.get("/api/masterkey");
  bj::object e = envelope(reply);
  EXPECT_EQ(e.at("code"), 200);
  EXPECT_EQ(e.at("mesg"), "OK");
  // Object comparison ignores the order of the keys, so the order is checked separately on the raw
  // body.
  EXPECT_EQ(e.at("data"), bj::parse(R"({"10":"ten key","2":"0xC0FFEE","255":"accounts key"})"));
  std::size_t ten = reply.body.find("\"10\"");
  std::size_t two = reply.body.find("\"2\"");
  std::size_t accounts = reply.body.find("\"255\"");
  ASSERT_NE(ten, std::string::npos);
  // The slots are ordered as texts, not as numbers: "10" comes before "2" because '1' sorts before
  // '2', and "2" before "255" because it is a prefix.
  EXPECT_LT(ten, two) << reply.body;
  EXPECT_LT(two, accounts) << reply.body;
  // The process is stopped before its log is read, so what it writes while shutting down is
  // searched as well.
  EXPECT_EQ(trov.stop(), 0);
  std::string log = trov.log();
  // Finding the route shows that the request was logged, so the missing keys are not just the
  // result of an empty log.
  EXPECT_NE(log.find("/api/masterkey"), std::string::npos) << log;
  for (const char* key : {"C0FFEE", "ten key", "accounts key"}) EXPECT_EQ(log.find(key), std::string::npos) << key;

  // With no keys configured the data is an empty object, not the null that an empty scheduler list
  // gives.
  bb::TrovProcess empty;
  ASSERT_TRUE(empty.ready());
  bj::object nothing = envelope(empty.get("/api/masterkey"));
  EXPECT_EQ(nothing.at("code"), 200);
  EXPECT_EQ(nothing.at("data"), bj::object());
}

}  // namespace
