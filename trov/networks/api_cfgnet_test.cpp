// "/api/cfg/net" on a loopback server over the test database: type-B placement and numbering,
// type-A writes through a fake scheduler, the list, deletion with its emptiness check, covers,
// and the writes' locks under parallel requests.
#include "trov/networks/networks_test_support.h"
#include "trov/networks/sched_tokens.h"
#include "trov/peer_turn_test_support.h"
#include "trov/row_turns_test_support.h"
#include "trov/store_test_support.h"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <sys/stat.h>

namespace trov_test {
namespace {

using trov::fakes::FakeScheduler;
using trov::fakes::FakeSchedulerOptions;
using trov::fakes::Reply;

// Two logins: rows made by row() belong to the first unless told otherwise, and the second plays
// the caller who does not own them.
constexpr std::uint64_t kOwner = 13800000001;
constexpr std::uint64_t kOther = 13800000002;

// Helpers around the endpoint: post and del go through HTTP, while schedulerB and row write the
// tables directly, to set up states such as retired rows or odd names that the endpoint would not
// produce.
class CfgNet : public NetworkApis {
 protected:
  static Envelope post(const std::string& t, std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("t", t);
    return call("POST", "/api/cfg/net", form(fields));
  }
  static Envelope del(const std::string& t, const std::string& name, const std::string& ident = "") {
    std::vector<std::pair<std::string, std::string>> fields = {{"t", t}, {"name", name}};
    if (!ident.empty()) fields.emplace_back("ident", ident);
    return call("DELETE", "/api/cfg/net?" + form(fields));
  }
  // A type-B scheduler row without a server behind it.
  static std::string schedulerB(const std::string& ident, int status = 0) {
    // Status 0 is enabled and 1 disabled. Nothing answers at port 1, so a test whose request
    // reaches the scheduler must first point http_port at a fake.
    trov::db->Exec("INSERT INTO scheduler (ident,type,status,host,http_port) VALUES (?,'B',?,'127.0.0.1',1)", ident, status);
    return ident;
  }
  static void row(const std::string& ident, const std::string& name, int valid = 1, std::uint64_t owner = kOwner,
                  const std::string& title = "", const std::string& props = R"({"netid":"0"})") {
    trov::db->Exec("INSERT INTO net_assign (ident,name,valid,owner,title,props) VALUES (?,?,?,?,?,?)", ident, name, valid,
                   owner, title, props);
  }
  // Cuts the network's name out of the success text: from "B:" up to the full-width bracket that
  // opens the scheduler's part, so "网络B:8（调度服务" gives "B:8". A text without "B:" gives an empty
  // name.
  static std::string placedName(const Envelope& e) {
    auto from = e.mesg.find("B:");
    return from == std::string::npos ? "" : e.mesg.substr(from, e.mesg.find("（") - from);
  }
};

const std::string kB1 = "01000000000000000000000000000001";
const std::string kB2 = "02000000000000000000000000000002";

// The next number is one above the highest suffix in the table, where a suffix that is not purely
// digits counts as 0. Rows B:-5 and B:12abc thus give B:1, while a table without rows starts at
// B:100001. The top is 4294967295, the largest unsigned 32-bit value; beyond it the answer is 507,
// not a wrapped number.
TEST_F(CfgNet, TypeBNumbersCountDigitsOnlyAndStopAtTheTop) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // names of rows (valid 0) already there
    int code;
    std::string placed;
  };
  const Case cases[] = {
      {"empty table", {}, 200, "B:100001"},
      {"after a deleted B:5", {"B:5"}, 200, "B:6"},
      {"junk suffixes count as 0", {"B:-5", "B:12abc"}, 200, "B:1"},
      {"junk beside a number", {"B:-5", "B:100001", "B:12abc"}, 200, "B:100002"},
      {"the last number", {"B:4294967294"}, 200, "B:4294967295"},
      {"past the top", {"B:4294967295"}, 507, ""},
      {"far past 64 bits", {"B:999999999999999999999999"}, 507, ""},
  };
  for (const auto& c : cases) {
    // Run again for each case, since the expected number and the row count hold for this case's
    // rows alone.
    SetUp();
    schedulerB(kB1);
    // Stored as retired: their numbers still count, so a new network does not take the name of a
    // deleted one.
    for (const auto& name : c.existing) row(kB1, name, 0);
    std::string t = signIn(kOwner, kestlib::RoleCustomer);
    Envelope e = post(t, {{"name", "B:"}, {"title", "新网络"}});
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    std::int64_t rows = 0;
    rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM net_assign"), rows);
    if (c.code != 200) {
      EXPECT_EQ(e.mesg, "B网网络编号已用尽") << c.name;
      // A refused allocation must leave no row behind, so the count equals the rows the case put
      // in.
      EXPECT_EQ(rows, static_cast<std::int64_t>(c.existing.size())) << c.name << ": stored something";
      continue;
    }
    EXPECT_EQ(e.mesg, fmt::format("成功创建或更新网络{}（调度服务{}）", c.placed, kB1)) << c.name;
    auto stored = rowsOf(c.placed);
    ASSERT_EQ(stored.size(), 1u) << c.name;
    // The netid of an allocated network is its number as text: substr(2) drops "B:", so B:100001
    // stores "100001". The doubled braces are fmt's escape for literal ones.
    EXPECT_EQ(propsOf(stored[0]), bj::parse(fmt::format(R"({{"netid":"{}"}})", c.placed.substr(2)))) << c.name;
    EXPECT_EQ(stored[0].Str("owner"), std::to_string(kOwner)) << c.name;
    EXPECT_EQ(stored[0].Str("title"), "新网络") << c.name;
  }
}

// Type-B writes answer with one connection in the pool: the scheduler of a new network is
// chosen on the write's own transaction.
TEST_F(CfgNet, TypeBWritesAnswerOnOneConnection) {
  schedulerB(kB1);
  schedulerB(kB2);
  // Puts kB2 ahead in load and makes it the owner's scheduler, so the two rules point to different
  // schedulers. The 7 also fixes the numbers expected below: 8, then 9 after the first case has
  // added its row.
  row(kB2, "B:7", 1, kOwner);
  const std::string owner = signIn(kOwner, kestlib::RoleCustomer);
  const std::string other = signIn(kOther, kestlib::RoleCustomer);
  struct Case {
    const char* name;
    const std::string* t;
    const char* title;
    std::string placed;
    std::string scheduler;
  };
  const Case cases[] = {
      {"an owner with networks: the scheduler of those", &owner, "一", "B:8", kB2},
      {"an owner without: the least loaded scheduler", &other, "二", "B:9", kB1},
  };
  for (const Case& c : cases) {
    // A choice made over a second connection would find the pool used up by the write's own
    // transaction and could not finish.
    Envelope e = onOneConnection(c.name, [&] { return post(*c.t, {{"name", "B:"}, {"title", c.title}}); });
    EXPECT_EQ(e.code, 200) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, fmt::format("成功创建或更新网络{}（调度服务{}）", c.placed, c.scheduler)) << c.name;
  }
}

// A type-B name given in full is created with netid "0"; the number in the name does not become
// the netid, unlike an allocation through "B:".
TEST_F(CfgNet, TypeBNamedInFullGetsNetidZeroAndARevivalKeepsItsRow) {
  schedulerB(kB1);
  std::string t = signIn(kOwner, kestlib::RoleCustomer);
  ASSERT_EQ(post(t, {{"name", "B:7"}, {"title", "七"}, {"prop", "a:1,b:2"}}).code, 200);
  EXPECT_EQ(propsOf(rowsOf("B:7").at(0)), bj::parse(R"({"netid":"0","a":"1","b":"2"})"));

  // Deleted, then posted again: the old row comes back with its netid, owner and properties.
  trov::db->Exec("UPDATE net_assign SET valid=0, props='{\"netid\":\"77\",\"a\":\"1\"}' WHERE name='B:7'");
  // The stored netid 77 is neither the 0 of a new row nor the 7 of the name, so finding it again
  // proves the old row was reused. Removing `b`, which the stored text lacks, is accepted.
  ASSERT_EQ(post(t, {{"name", "B:7"}, {"title", "七"}, {"prop", "b:"}}).code, 200);
  auto back = rowsOf("B:7");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Int("valid"), 1);
  EXPECT_EQ(propsOf(back[0]), bj::parse(R"({"netid":"77","a":"1"})"));

  // `k:` removes a key; properties that change nothing leave the stored text as it is.
  ASSERT_EQ(post(t, {{"name", "B:7"}, {"prop", "a:"}}).code, 200);
  EXPECT_EQ(propsOf(rowsOf("B:7").at(0)), bj::parse(R"({"netid":"77"})"));
  trov::db->Exec(R"(UPDATE net_assign SET props='{"netid": "77",   "x": "1"}' WHERE name='B:7')");
  // The uneven spacing put in above would vanish if the properties were parsed and written back.
  // Reading the text here gives the form the column itself keeps, so the later comparison catches
  // a rewrite.
  std::string before = rowsOf("B:7").at(0).Str("props");
  ASSERT_EQ(post(t, {{"name", "B:7"}, {"prop", "x:1"}}).code, 200);
  EXPECT_EQ(rowsOf("B:7").at(0).Str("props"), before) << "an unchanged merge wrote the properties";
  EXPECT_EQ(rowsOf("B:7").at(0).Str("title"), "七") << "a change without a title keeps the title";
}

// Titles are unique among one owner's live networks: a clash with a sibling is 409, a network's
// own title is accepted, and another owner may use the same one. The cases share one table, so
// added rows stay for those that follow.
TEST_F(CfgNet, TypeBTitlesOwnersAndRights) {
  schedulerB(kB1);
  row(kB1, "B:100001", 1, kOwner, "甲");
  row(kB1, "B:100002", 1, kOwner, "乙");
  std::string owner = signIn(kOwner, kestlib::RoleCustomer);
  std::string other = signIn(kOther, kestlib::RoleCustomer);
  std::string staff = signIn(13800000003, kestlib::RoleAdmin);
  struct Case {
    const char* name;
    std::string t;
    std::vector<std::pair<std::string, std::string>> fields;
    int code;
    std::string mesg;
  };
  const Case cases[] = {
      {"new without title", owner, {{"name", "B:"}}, 400, "新建网络必须提供title"},
      {"new with a live title", owner, {{"name", "B:"}, {"title", "甲"}}, 409, "项目名已存在，请修改"},
      {"rename onto another network's title", owner, {{"name", "B:100002"}, {"title", "甲"}}, 409, "项目名已存在，请修改"},
      {"rename to its own title", owner, {{"name", "B:100001"}, {"title", "甲"}}, 200, ""},
      {"another customer's network", other, {{"name", "B:100001"}, {"title", "丙"}}, 403, "网络不属于当前用户"},
      {"another customer's network, no title", other, {{"name", "B:100001"}}, 403, "网络不属于当前用户"},
      {"the same title for another owner", other, {{"name", "B:"}, {"title", "甲"}}, 200, ""},
      {"staff without customer or developer bits", staff, {{"name", "B:"}, {"title", "x"}}, 403, "您的身份不能管理网络"},
      {"no name", owner, {{"title", "x"}}, 400, "缺少'name'"},
      {"ident in prop", owner, {{"name", "B:"}, {"prop", "ident:x"}}, 400, "prop中不可包含'ident'"},
      {"title in prop", owner, {{"name", "B:"}, {"prop", "title:x"}}, 400, "prop中不可包含'title'"},
  };
  for (const auto& c : cases) {
    Envelope e = post(c.t, c.fields);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(e.mesg, c.mesg) << c.name;
    }
  }
  // An empty title in prop passes the forbidden keys; PUT is refused after them.
  EXPECT_EQ(call("PUT", "/api/cfg/net", form({{"t", owner}, {"name", "B:100001"}, {"prop", "title:"}})).mesg,
            "method not allowed");
  // The property check runs ahead of the method check and needs no name argument, so this PUT gets
  // the property's refusal.
  EXPECT_EQ(call("PUT", "/api/cfg/net", form({{"t", owner}, {"prop", "name:x"}})).mesg, "prop中不可包含'name'");
}

// A scheduler already holding one of the owner's networks wins, even when disabled; otherwise the
// enabled one with the fewest rows is taken, and with none enabled the answer is 503.
TEST_F(CfgNet, TheChooserPrefersTheOwnersSchedulerThenTheLeastLoaded) {
  struct Case {
    const char* name;
    int rowsFirst, rowsSecond;
    int statusFirst;
    bool ownerOnFirst;
    int code;
    std::string chosen;
  };
  const Case cases[] = {
      {"3 and 3: the first", 3, 3, 0, false, 200, kB1},
      {"3 and 2: the second", 3, 2, 0, false, 200, kB2},
      {"the owner's disabled scheduler", 0, 0, 1, true, 200, kB1},
      {"none enabled", 0, 0, 1, false, 503, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    schedulerB(kB1, c.statusFirst);
    // The 503 case gets no second scheduler, as an enabled kB2 would serve the request.
    if (c.code != 503) schedulerB(kB2);
    // With i % 2 the three rows have valid 0, 1, 0, against three retired rows on kB2. Counting
    // live rows would make that 1 to 0 and pick kB2; the expected kB1 shows that retired rows
    // count as load too. They belong to kOther, so they do not draw the owner's request.
    for (int i = 0; i < c.rowsFirst; ++i) row(kB1, fmt::format("B:{}", 10 + i), i % 2, kOther);
    for (int i = 0; i < c.rowsSecond; ++i) row(kB2, fmt::format("B:{}", 20 + i), 0, kOther);
    if (c.ownerOnFirst) row(kB1, "B:30", 1, kOwner, "旧");
    Envelope e = post(signIn(kOwner, kestlib::RoleDeveloper), {{"name", "B:"}, {"title", "新"}});
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    if (c.code == 200) {
      EXPECT_EQ(rowsOf(placedName(e)).at(0).Str("ident"), c.chosen) << c.name;
    }
    if (c.code == 503) {
      EXPECT_EQ(e.mesg, "无可用的B网调度服务") << c.name;
    }
  }
}

// Adds what a type-A write needs: a fake scheduler listening on a port and listed in the table,
// and an administrator whose token it exchanges at login for its own.
class CfgNetA : public CfgNet {
 protected:
  void SetUp() override {
    CfgNet::SetUp();
    sched_ = std::make_unique<FakeScheduler>();
    sched_->writeRow(*trov::db);
    admin_ = signIn(kOwner, kestlib::RoleAdmin);
    sched_->setLoginToken(admin_, "sched-token");
  }
  std::unique_ptr<FakeScheduler> sched_;
  std::string admin_;
};

// The checks on the scheduler and on the name's present holder come before the scheduler is
// contacted: after the refusals the fakes must have received no request at all.
TEST_F(CfgNetA, RefusalsBeforeAnyCall) {
  schedulerB(kB1);
  FakeScheduler other;
  other.writeRow(*trov::db);
  // No `valid` is given, so the column's default makes the row live, as the 409 case needs.
  trov::db->Exec("INSERT INTO net_assign (ident,name,props) VALUES (?,'A:taken','{}')", other.ident());
  const std::string disabled = "03000000000000000000000000000003";
  trov::db->Exec("INSERT INTO scheduler (ident,type,status,host,http_port) VALUES (?,'A',1,'127.0.0.1',1)", disabled);
  struct Case {
    const char* name;
    std::string ident;
    std::string network;
    int code;
    std::string mesg;
  };
  const Case cases[] = {
      {"unknown", "0f0000000000000000000000000000ff", "A:x", 404, "通信标识'0f0000000000000000000000000000ff'不存在或已被禁用"},
      {"disabled", disabled, "A:x", 404, "通信标识'" + disabled + "'不存在或已被禁用"},
      {"type-B scheduler", kB1, "A:x", 400, "调度服务'" + kB1 + "'不能为'A'类网络提供服务"},
      {"live on another", sched_->ident(), "A:taken", 409, "网络'A:taken'已被'" + other.ident() + "'注册"},
  };
  for (const auto& c : cases) {
    Envelope e = post(admin_, {{"name", c.network}, {"ident", c.ident}, {"title", "T"}});
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
  }
  EXPECT_TRUE(sched_->requests().empty());
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(post(signIn(kOther, kestlib::RoleCustomer), {{"name", "A:x"}, {"ident", sched_->ident()}}).mesg,
            "您没有网络管理权限");
}

// What the scheduler answers is stored, not what was asked: its title 答 replaces 问, its `k` is
// kept and the caller's `q` is dropped. The exception is "image:", where the removal asked for
// wins over the old.jpg in the answer.
TEST_F(CfgNetA, StoresTheSchedulersAnswer) {
  sched_->scriptOnce("/api/network", Reply::envelope(200, bj::object{{"name", "A:x"}, {"title", "答"}, {"valid", 1},
                                                                     {"props", bj::object{{"k", "v"}, {"image", "old.jpg"}}}},
                                                     "OK"));
  Envelope e = post(admin_, {{"name", "A:x"}, {"ident", sched_->ident()}, {"title", "问"}, {"prop", "q:1,image:"}});
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.mesg, fmt::format("成功创建或更新网络A:x（调度服务{}）", sched_->ident()));
  auto stored = rowsOf("A:x");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Str("title"), "答");
  EXPECT_EQ(stored[0].Str("owner"), "0");
  bj::object props = propsOf(stored[0]).as_object();
  EXPECT_TRUE(props.contains("netid"));
  EXPECT_EQ(props.at("k"), "v");
  EXPECT_FALSE(props.contains("image")) << "a removal the caller asked for was lost";
  EXPECT_FALSE(props.contains("q")) << "stored a property the scheduler did not answer";
  auto posted = sched_->requests("/api/network");
  ASSERT_EQ(posted.size(), 1u);
  // The removal of `image` is not sent to the scheduler, and the title is passed along as one more
  // property.
  EXPECT_EQ(posted[0].field("props"), "q:1,title:问");

  // A re-POST keeps the row and never moves `updated` backwards.
  auto first = stored[0].Time("updated");
  auto netid = props.at("netid");
  // These posts get the fake's ordinary answer, since the scripted one served a single request.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post(admin_, {{"name", "A:x"}, {"ident", sched_->ident()}}).code, 200);
  auto again = rowsOf("A:x").at(0);
  EXPECT_GE(again.Time("updated"), first);
  EXPECT_EQ(propsOf(again).as_object().at("netid"), netid);
}

TEST_F(CfgNetA, AWriteWaitsForAPeerTurnHoldingNoConnection) {
  // Must outlive the block below, because the destructor of an async future waits for its task. If
  // an assertion leaves the test early, the held turns are given back first and the write can end;
  // in the reverse order the test would hang.
  std::future<Envelope> write;
  {
    // Takes the full count of turns, so the write has none left to get and must queue.
    trov_test::HeldPeerTurns held(trov::kPeerTurns);
    write = std::async(std::launch::async,
                       [&] { return post(admin_, {{"name", "A:x"}, {"ident", sched_->ident()}, {"title", "T"}}); });
    // Waits until the write is queued, otherwise the checks below could run before it had started
    // and prove nothing.
    trov_test::untilPeerTurnsWaiting(1);
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    const rowkit::PoolStats pool = trov::db->Stats();
    // Open minus idle is the number of connections in use. Queuing with one in hand could drain
    // the pool while the turns are taken.
    EXPECT_EQ(pool.open - pool.idle, 0) << "the waiting write holds a connection";
    EXPECT_TRUE(sched_->requests().empty()) << "the scheduler was called before the turn";
    // The first turn given back is the write's.
    held.releaseOne();
    ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  Envelope e = write.get();
  EXPECT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(sched_->requests("/api/network").size(), 1u);
  EXPECT_EQ(rowsOf("A:x").size(), 1u);
}

TEST_F(CfgNetA, WritesOfANameAndWritersOfTheirSchedulersRowTakeTheRowsTurns) {
  // A type-A write takes its name's turn alone and its scheduler row's turn shared; the
  // registry's change and delete of that row take the row's turn alone. Each waits here for
  // the turn the test holds alone, holding no connection.
  const std::string ident = sched_->ident();
  const auto net = [&](const std::string& name) {
    return [this, name, ident] { return post(admin_, {{"name", name}, {"ident", ident}, {"title", "T"}}); };
  };
  const auto svr = [&](const std::string& method, std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("t", admin_);
    return [method, body = form(fields)] {
      return method == "POST" ? call("POST", "/api/cfg/svr", body) : call(method, "/api/cfg/svr?" + body);
    };
  };
  // The delete names the scheduler in capitals while the held key is made from the stored ident.
  // That it still waits shows that both spellings lead to the same turn.
  std::string upper = ident;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string key;
    std::function<Envelope()> request;
    int code;
    std::string mesg;
  } cases[] = {
      {"a type-A write, behind a write of its name", trov::networkKey("A:x"), net("A:x"), 200,
       fmt::format("成功创建或更新网络A:x（调度服务{}）", ident)},
      {"a type-A write, behind a writer of its scheduler's row", trov::schedulerRowKey(ident), net("A:y"), 200,
       fmt::format("成功创建或更新网络A:y（调度服务{}）", ident)},
      {"a change of the scheduler", trov::schedulerRowKey(ident), svr("POST", {{"ident", ident}, {"tcp_port", "7"}}), 200,
       fmt::format("通信标识'{}'已更新", ident)},
      {"a delete of the scheduler named in upper case", trov::schedulerRowKey(ident), svr("DELETE", {{"ident", upper}}), 423,
       fmt::format("账户{}下有网络，不能删除", upper)},
  };
  // The order counts: the first two cases store A:x and A:y on the scheduler, which is why the
  // delete at the end is refused with 423.
  for (const auto& c : cases) {
    Envelope e = trov_test::whileTurnHeld(c.name, c.key, c.request);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
  }
  std::int64_t port = 0;
  rowkit::Scan(trov::db->QueryRow("SELECT tcp_port FROM scheduler WHERE ident=?", ident), port);
  EXPECT_EQ(port, 7);
}

// Nothing is stored until the scheduler has confirmed the network under the requested name. A null
// answer, a refusal at login or a reply naming A:y ends in 500, the scheduler's own 401 included,
// whereas DELETE relays such a code.
TEST_F(CfgNetA, AFailedCallStoresNothing) {
  struct Case {
    const char* name;
    std::string path;
    Reply reply;
  };
  const Case cases[] = {
      {"another name", "/api/network",
       Reply::envelope(200, bj::object{{"name", "A:y"}, {"title", "T"}, {"valid", 1}, {"props", nullptr}}, "OK")},
      {"data null", "/api/network", Reply::envelope(200, nullptr, "OK")},
      {"refused login", "/api/login", Reply::envelope(401, nullptr, "token expired")},
      {"refused network", "/api/network", Reply::envelope(500, nullptr, "disk full")},
  };
  for (const auto& c : cases) {
    sched_->scriptOnce(c.path, c.reply);
    Envelope e = post(admin_, {{"name", "A:x"}, {"ident", sched_->ident()}, {"title", "T"}});
    EXPECT_EQ(e.code, 500) << c.name << ": " << e.body;
    EXPECT_TRUE(rowsOf("A:x").empty()) << c.name;
    EXPECT_TRUE(rowsOf("A:y").empty()) << c.name;
  }
}

// Type A is filtered by grants, type B by owner, and the untyped list needs the "network" right.
// B:3 is retired and must appear in none of the results.
TEST_F(CfgNetA, ListsByTypeGrantAndRight) {
  schedulerB(kB1);
  for (const char* name : {"A:one", "A:two"}) {
    trov::db->Exec("INSERT INTO net_assign (ident,name,props) VALUES (?,?,'{\"netid\":\"5\"}')", sched_->ident(), name);
  }
  row(kB1, "B:1", 1, kOwner, "mine");
  row(kB1, "B:2", 1, kOther, "theirs");
  row(kB1, "B:3", 0, kOwner, "deleted");
  std::string customer = signIn(kOther, kestlib::RoleCustomer);
  std::string granted = signIn(13800000005, kestlib::RoleCustomer);
  std::string everything = signIn(13800000006, kestlib::RoleCustomer);
  // The third login has a named grant beside "%" and is expected to see A:two as well: the
  // wildcard outweighs the name.
  trov::db->Exec("INSERT INTO net_auth (ident,spec) VALUES (?,'A:two'),(?,'A:one'),(?,'%')", identOf(13800000005),
                 identOf(13800000006), identOf(13800000006));
  // Gathers names into a set, so order is not compared. Null data and an empty array both give an
  // empty set here, which is why the two cases that differ in this are compared directly below.
  auto names = [](const Envelope& e) {
    std::set<std::string> out;
    if (e.data.is_array()) {
      for (const auto& item : e.data.as_array()) out.insert(std::string(item.as_object().at("name").as_string()));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string t;
    std::string query;
    int code;
    std::set<std::string> names;
    std::string mesg;
  };
  const Case cases[] = {
      {"A without grants", customer, "&type=A", 200, {}, "no matching network"},
      {"A by grant", granted, "&type=A", 200, {"A:two"}, "1 networks"},
      {"A with % among grants", everything, "&type=A", 200, {"A:one", "A:two"}, "2 networks"},
      {"B of the caller", signIn(kOwner, kestlib::RoleCustomer), "&type=B", 200, {"B:1"}, "1 networks"},
      {"all without the right", customer, "", 403, {}, "您没有网络管理权限"},
      {"all with the right", admin_, "", 200, {"A:one", "A:two", "B:1", "B:2"}, "4 networks"},
      {"by name", admin_, "&name=B:2", 200, {"B:2"}, "1 networks"},
      {"no rows", admin_, "&name=B:9", 200, {}, "0 networks"},
  };
  for (const auto& c : cases) {
    Envelope e = call("GET", "/api/cfg/net?t=" + c.t + c.query);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
    EXPECT_EQ(names(e), c.names) << c.name;
    if (std::string(c.name) == "A without grants") {
      EXPECT_EQ(e.data, bj::array()) << c.name;
    }
    if (std::string(c.name) == "no rows") {
      EXPECT_EQ(e.data, nullptr) << c.name;
    }
  }
  Envelope one = call("GET", "/api/cfg/net?t=" + admin_ + "&name=A:one");
  const auto& item = one.data.as_array().at(0).as_object();
  EXPECT_EQ(item.at("owner"), "0");
  EXPECT_EQ(item.at("props"), bj::parse(R"({"netid":"5"})"));
  EXPECT_TRUE(item.at("created").is_int64());
  EXPECT_EQ(item.at("scheduler").as_object().at("ident"), bj::value(sched_->ident()));
  EXPECT_EQ(item.at("scheduler").as_object().at("http_port"), bj::value(std::to_string(sched_->port())));
  EXPECT_EQ(call("GET", "/api/cfg/net?t=" + admin_ + "&type=C").code, 400);
}

// Walks through the ways the node check can end. Until the scheduler confirms zero nodes, the row
// must stay live.
TEST_F(CfgNetA, DeleteChecksTheSchedulerForNodes) {
  trov::db->Exec("INSERT INTO net_assign (ident,name,props) VALUES (?,'A:x','{}')", sched_->ident());
  // Never polled since the start: no token to ask with.
  Envelope e = del(admin_, "A:x", sched_->ident());
  EXPECT_EQ(e.code, 412);
  EXPECT_EQ(e.mesg, "缺少访问该网络所属调度服务的令牌");
  trov::schedulerTokens().Put(sched_->ident(), "feed-token");
  sched_->acceptToken("feed-token");

  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the fake's own node list
    int code;
    std::string mesg;
  };
  // A refusal inside the envelope keeps its code, but a redirect becomes 502; a plain HTTP failure
  // is 500. The count "1" sent as text is no number and fails too, with a message left unchecked.
  const Case cases[] = {
      {"relayed envelope", Reply::envelope(401, "x", "token expired"), 401, "token expired"},
      {"relayed redirect", Reply::envelope(302, "http://elsewhere/", "moved"), 502, "invalid scheduler reply (code 302)"},
      {"HTTP failure", Reply::http(503), 500, "503 Service Unavailable"},
      {"no count", Reply::envelope(200, bj::object{{"total", "1"}}, "OK"), 500, ""},
      {"nodes left", std::nullopt, 412, "网络非空（包含有效节点）"},
  };
  // One node is on the fake throughout the cases; the scripted replies hide it, and the case
  // without a script gets the fake's own list and so the 412.
  sched_->setNodes("A:x", bj::array{bj::object{{"serial", "s1"}}});
  for (const auto& c : cases) {
    if (c.reply) sched_->scriptOnce("/api/node", *c.reply);
    Envelope got = del(admin_, "A:x", sched_->ident());
    EXPECT_EQ(got.code, c.code) << c.name << ": " << got.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(got.mesg, c.mesg) << c.name;
    }
    EXPECT_EQ(rowsOf("A:x").at(0).Int("valid"), 1) << c.name;
  }
  auto asked = sched_->requests("/api/node").back();
  EXPECT_EQ(asked.arg("t"), "feed-token");
  EXPECT_EQ(asked.arg("network"), "A:x");
  EXPECT_EQ(asked.arg("perpage"), "1");

  sched_->setNodes("A:x", {});
  e = del(admin_, "A:x", sched_->ident());
  EXPECT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.mesg, "删除成功");
  EXPECT_EQ(rowsOf("A:x").at(0).Int("valid"), 0);
  // An unknown name passes and changes nothing.
  EXPECT_EQ(del(admin_, "A:unknown").mesg, "删除成功");
}

// The other customer's request gets as far as the owner count: the role is accepted and the fake
// reports no nodes, so the 403 comes from ownership.
TEST_F(CfgNetA, OnlyTheOwnerDeletesATypeBNetwork) {
  schedulerB(kB1);
  row(kB1, "B:1", 1, kOwner, "t");
  trov::schedulerTokens().Put(kB1, "tok");
  // The type-B row names a scheduler without a server: point it at the fake.
  trov::db->Exec("UPDATE scheduler SET http_port=? WHERE ident=?", sched_->port(), kB1);
  sched_->acceptToken("tok");
  Envelope e = del(signIn(kOther, kestlib::RoleCustomer), "B:1");
  EXPECT_EQ(e.code, 403);
  EXPECT_EQ(e.mesg, "只有网络的属主才能删除");
  EXPECT_EQ(del(signIn(kOwner, kestlib::RoleCustomer), "B:1").code, 200);
  EXPECT_EQ(rowsOf("B:1").at(0).Int("valid"), 0);
}

// The cover store keeps the modes its operator gave it under a umask of 022: the store and
// "res" stay 0755, a network's new folder is made 0755, a replaced cover changes neither.
TEST_F(CfgNet, CoversLeaveTheFoldersModes) {
  schedulerB(kB1);
  std::string t = signIn(kOwner, kestlib::RoleCustomer);
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early.
  const mode_t umask = ::umask(022);
  std::filesystem::create_directories(*store_ / "res");
  for (const char* kept : {"", "res"}) std::filesystem::permissions(*store_ / kept, std::filesystem::perms(0755));
  upload("u1.jpg", "first");
  Envelope placed = post(t, {{"name", "B:1"}, {"title", "t"}, {"prop", "image:u1.jpg"}});
  upload("u2.jpg", "second");
  Envelope replaced = post(t, {{"name", "B:1"}, {"prop", "image:u2.jpg"}});
  ::umask(umask);
  ASSERT_EQ(placed.code, 200) << placed.body;
  ASSERT_EQ(replaced.code, 200) << replaced.body;
  EXPECT_EQ(read(cover("B:1")), "second");
  for (const char* folder : {"", "res", "res/B:1"}) {
    // perms::mask keeps the set-id and sticky bits too, so one of those being added would also
    // fail the comparison.
    auto perms = std::filesystem::status(*store_ / folder).permissions() & std::filesystem::perms::mask;
    EXPECT_EQ(static_cast<int>(perms), 0755) << "'" << folder << "'";
  }
}

TEST_F(CfgNet, CoversArePlacedReplacedAndRemoved) {
  schedulerB(kB1);
  std::string t = signIn(kOwner, kestlib::RoleCustomer);
  upload("u1.jpg", "first");
  ASSERT_EQ(post(t, {{"name", "B:1"}, {"title", "t"}, {"prop", "image:u1.jpg"}}).code, 200);
  EXPECT_EQ(read(cover("B:1")), "first");
  // The upload is moved into place, not copied.
  EXPECT_FALSE(std::filesystem::exists(*store_ / "u1.jpg"));
  EXPECT_EQ(propsOf(rowsOf("B:1").at(0)).as_object().at("image"), "cover.jpg");

  upload("u2.jpg", "second");
  ASSERT_EQ(post(t, {{"name", "B:1"}, {"prop", "image:u2.jpg"}}).code, 200);
  EXPECT_EQ(read(cover("B:1")), "second");

  // Names that place nothing, each still answering 200 with the property set.
  std::filesystem::create_directories(*store_ / "dir.jpg");
  std::filesystem::create_directories(*store_ / "sub");
  upload("sub/x.jpg", "nested");
  std::filesystem::create_symlink(*store_ / "sub" / "x.jpg", *store_ / "link.jpg");
  // None of the three is a regular file: one is missing, one is a folder, one a symbolic link. The
  // old cover has to survive each.
  for (const char* name : {"missing.jpg", "dir.jpg", "link.jpg"}) {
    EXPECT_EQ(post(t, {{"name", "B:1"}, {"prop", std::string("image:") + name}}).code, 200) << name;
    EXPECT_EQ(read(cover("B:1")), "second") << name;
  }
  // A name with a folder in it places nothing either, and the nested file stays where it is.
  EXPECT_EQ(post(t, {{"name", "B:1"}, {"prop", "image:sub/x.jpg"}}).code, 200);
  EXPECT_EQ(read(cover("B:1")), "second");
  EXPECT_TRUE(std::filesystem::exists(*store_ / "sub" / "x.jpg"));

  // An empty value asks for removal, so both the file and the property have to go.
  ASSERT_EQ(post(t, {{"name", "B:1"}, {"prop", "image:"}}).code, 200);
  EXPECT_FALSE(std::filesystem::exists(cover("B:1")));
  EXPECT_FALSE(propsOf(rowsOf("B:1").at(0)).as_object().contains("image"));

  upload("u3.jpg", "third");
  ASSERT_EQ(post(t, {{"name", "B:1"}, {"prop", "image:u3.jpg"}}).code, 200);
  ASSERT_TRUE(std::filesystem::exists(cover("B:1")));
  // DELETE asks the network's scheduler first: a fake that knows the token and has no nodes.
  FakeScheduler sched(FakeSchedulerOptions{.type = "B"});
  trov::db->Exec("UPDATE scheduler SET http_port=? WHERE ident=?", sched.port(), kB1);
  trov::schedulerTokens().Put(kB1, "tok");
  sched.acceptToken("tok");
  ASSERT_EQ(del(t, "B:1").code, 200);
  EXPECT_FALSE(std::filesystem::exists(cover("B:1")));
  EXPECT_TRUE(std::filesystem::exists(*store_ / "res" / "B:1"));
}

// Failures of the cover name files by their place in the upload store, never by its local path;
// a cover name too long for a file is one that places nothing, like any other that is no name.
TEST_F(CfgNet, CoverFailuresNameStoreFilesByTheirPlaceInTheStore) {
  schedulerB(kB1);
  std::string t = signIn(kOwner, kestlib::RoleCustomer);
  ASSERT_EQ(post(t, {{"name", "B:1"}, {"title", "t"}}).code, 200);
  // 256 characters is one more than the 255 bytes common file systems allow for a name, so looking
  // it up fails with an error of its own and not as a missing file.
  Envelope tooLong = post(t, {{"name", "B:1"}, {"prop", "image:" + std::string(256, 'n')}});
  EXPECT_EQ(tooLong.code, 200) << tooLong.body;
  EXPECT_FALSE(std::filesystem::exists(cover("B:1")));

  std::filesystem::remove_all(*store_ / "res");
  // A plain file named `res` makes the creation of res/B:1 fail with "Not a directory", whichever
  // user runs the test.
  upload("res", "a file where the folder goes");
  upload("u1.jpg", "first");
  Envelope blocked = post(t, {{"name", "B:1"}, {"prop", "image:u1.jpg"}});
  EXPECT_EQ(blocked.code, 500) << blocked.body;
  EXPECT_EQ(blocked.mesg, "create res/B:1: Not a directory") << blocked.body;
  EXPECT_EQ(blocked.body.find(store_->string()), std::string::npos) << blocked.body;
  std::filesystem::remove(*store_ / "res");
}

// A new number depends on those already stored, so writers that overlapped freely could choose the
// same one; twenty at once must get twenty names and leave twenty rows.
TEST_F(CfgNet, ParallelAllocationsGetDistinctNumbers) {
  schedulerB(kB1);
  schedulerB(kB2);
  constexpr int kWriters = 20;
  std::vector<std::string> tokens;
  // Each writer has a login of its own, so the shared title "t" is no conflict between them.
  for (int i = 0; i < kWriters; ++i) tokens.push_back(signIn(kOwner + 100 + i, kestlib::RoleCustomer));
  // Sized beforehand, so each thread writes its own slot and no lock is needed.
  std::vector<std::string> placed(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      Envelope e = post(tokens[i], {{"name", "B:"}, {"title", "t"}});
      EXPECT_EQ(e.code, 200) << e.body;
      placed[i] = placedName(e);
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::string> distinct(placed.begin(), placed.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kWriters));
  std::int64_t rows = 0;
  rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM net_assign"), rows);
  EXPECT_EQ(rows, kWriters);
}

// Either request may win, so the codes are compared without regard to order. The other must find
// the name live on a different scheduler and get 409.
TEST_F(CfgNetA, OneNameOnTwoSchedulersAtOnceGivesOne409) {
  FakeScheduler second;
  second.writeRow(*trov::db);
  second.setLoginToken(admin_, "sched-token-2");
  // Both schedulers hold their answer a moment, so that the writes overlap.
  sched_->script("/api/login", Reply{.body = R"({"code":200,"data":{"token":"sched-token"},"mesg":"OK"})",
                                     .delay = std::chrono::milliseconds(200)});
  second.script("/api/login", Reply{.body = R"({"code":200,"data":{"token":"sched-token-2"},"mesg":"OK"})",
                                    .delay = std::chrono::milliseconds(200)});
  // The scripted logins hand out these tokens, and each fake has to accept its own for the network
  // post that comes next.
  sched_->acceptToken("sched-token");
  second.acceptToken("sched-token-2");
  Envelope results[2];
  std::thread a([&] { results[0] = post(admin_, {{"name", "A:same"}, {"ident", sched_->ident()}, {"title", "T"}}); });
  std::thread b([&] { results[1] = post(admin_, {{"name", "A:same"}, {"ident", second.ident()}, {"title", "T"}}); });
  a.join();
  b.join();
  std::multiset<int> codes = {results[0].code, results[1].code};
  EXPECT_EQ(codes, (std::multiset<int>{200, 409})) << results[0].body << results[1].body;
  std::int64_t live = 0;
  rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM net_assign WHERE name='A:same' AND valid=1"), live);
  EXPECT_EQ(live, 1);
}

TEST_F(CfgNetA, ASchedulerDeleteDuringAWriteLeavesNoOrphan) {
  // The scheduler's delete runs while the write waits on the scheduler's answer, its row
  // share-locked: the delete waits, then finds the network and refuses.
  sched_->script("/api/network", Reply{.body = R"({"code":200,"data":{"name":"A:x","title":"T","valid":1},"mesg":"OK"})",
                                       .delay = std::chrono::milliseconds(500)});
  std::thread write([&] { EXPECT_EQ(post(admin_, {{"name", "A:x"}, {"ident", sched_->ident()}, {"title", "T"}}).code, 200); });
  // Goes on once the fake has received the network post, when the write is inside its wait;
  // started sooner, the delete could win the lock and find no network. The 20 seconds keep a
  // failed write from looping forever.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       sched_->requests("/api/network").empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string outcome;
  {
    // Plays the scheduler's delete by hand, on its own transaction. Counting after the lock is
    // what makes it work: taken before, the count would be 0 while the write is pending, and the
    // row would be deleted beneath the new network.
    auto [tx, finish] = rowkit::Begin(*trov::db);
    tx.Query("SELECT ident FROM scheduler WHERE ident=? FOR UPDATE", sched_->ident());
    std::int64_t networks = 0;
    rowkit::Scan(tx.QueryRow("SELECT COUNT(*) FROM net_assign WHERE ident=?", sched_->ident()), networks);
    if (networks == 0) tx.Exec("DELETE FROM scheduler WHERE ident=?", sched_->ident());
    outcome = networks == 0 ? "deleted" : "refused";
    finish();
  }
  write.join();
  EXPECT_EQ(outcome, "refused");
  std::int64_t orphans = 0;
  rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM net_assign a LEFT JOIN scheduler s ON s.ident=a.ident "
                                  "WHERE s.ident IS NULL"),
               orphans);
  EXPECT_EQ(orphans, 0);
}

}  // namespace
}  // namespace trov_test
