// "/api/cfg/cli" on a real server on loopback over accounts planted by SQL: the account view,
// the rights matrix of changes, roles and grants, and the announcement of new grants.
#include "trov/networks/views_test_support.h"

#include "kestlib/ident.h"
#include "kestlib/pubsub.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "rowkit/testing/test_db.h"
#include "tests/fakes/scheduler.h"
#include "trov/access/apis.h"
#include "trov/access/bcrypt.h"
#include "trov/access/tasks.h"
#include "trov/conf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

namespace trov_test {
namespace {

using namespace std::chrono_literals;

// The logins SetUp plants before each test. Tests that create accounts use numbers from other
// ranges, so they don't meet these.
constexpr std::uint64_t kAdmin = 13800000001;
constexpr std::uint64_t kUser = 13800000002;
constexpr std::uint64_t kDeveloper = 13800000003;
constexpr std::uint64_t kOther = 13800000004;

const std::uint64_t kBit40 = kestlib::RoleAdmin.bits();
const std::uint64_t kBit43 = kestlib::RoleDeveloper.bits();
// A role's id in requests and replies is its bit mask: the customer's is 2^46 = 70368744177664,
// the id the first test expects in the reply.
const std::uint64_t kBit46 = kestlib::RoleCustomer.bits();

// Binary mode keeps the bytes as they are, which the base64 comparison needs. A file that cannot
// be opened gives an empty string, not an error.
std::string fixturePng() {
  std::ifstream in(rowkit::testing::repoRoot() + "/trov/networks/testdata/avatar.png", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One account as stored.
struct Stored {
  // Stays false when there is no row, which tells a missing account from one with empty fields.
  bool exists = false;
  std::string ident, name, password;
  std::int64_t role = 0, status = 0;
  // Empty when the column is NULL, which is how an account without a binding is stored.
  std::optional<std::string> openid;
  std::vector<std::string> grants;  // sorted
};

// Reads the tables directly instead of asking the API, so a test sees what was really written and
// not what a reply claims.
Stored stored(std::uint64_t login) {
  Stored s;
  auto rows = rowkit::FetchRows(trov::db->Query("SELECT * FROM client WHERE login=?", login));
  // Needed before the reads of rows[0] below.
  if (rows.empty()) return s;
  s.exists = true;
  s.ident = rows[0].Str("ident");
  s.name = rows[0].Str("name");
  s.password = rows[0].Str("password");
  s.role = rows[0].Int("role");
  s.status = rows[0].Int("status");
  if (auto [openid, present] = rows[0].NStr("openid"); present) s.openid = openid;
  // Sorted by the query, so tests can compare the whole vector whatever order the grants were
  // written in.
  for (const auto& g : rowkit::FetchRows(trov::db->Query("SELECT spec FROM net_auth WHERE ident=? ORDER BY spec", s.ident))) {
    s.grants.push_back(g.Str("spec"));
  }
  return s;
}

// Runs one server for the suite and plants fresh accounts for each test. Three of them are signed
// in with different roles; the fourth is the usual target of changes and has no session until a
// test signs it in.
class CfgCli : public NetworkViews {
 protected:
  static void SetUpTestSuite() {
    // The account API is the one under test. The feed shows regranted accounts to a scheduler, and
    // the access API hands a scheduler the system token; one test each needs them.
    startService([](const restle::RouteTables& tables) {
      trov::initApiCfgCli(tables);
      trov::initApiSysCfg(tables);
      trov::initApiAccess(tables);
    });
    kestlib::StartEventBus();
  }
  void SetUp() override {
    NetworkViews::SetUp();
    // Set anew for each test because one of them replaces it. Idents made here carry slot 255, so
    // their keys can be derived only while that slot is configured.
    trov::cfg.IDMgr = {{255, "0xa1b2c3d4"}};
    admin_ = signIn(kAdmin, kestlib::RoleAdmin, "管理员甲");
    user_ = signIn(kUser, kestlib::RoleCustomer, "客户乙");
    developer_ = signIn(kDeveloper, kestlib::RoleDeveloper, "研发丙");
    addAccount(kOther, kestlib::RoleOperator, "他人");
    // The developer's account holds more than its token carries.
    trov::db->Exec("UPDATE client SET role=? WHERE login=?", (kestlib::RoleDeveloper | kestlib::RoleProduction).bits(),
                   kDeveloper);
  }

  // Takes the fields by value, since it appends the token to them; callers can pass a table's row
  // without changing it.
  static Envelope post(const std::string& token, std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("t", token);
    return call("POST", "/api/cfg/cli", form(fields));
  }

  std::string admin_, user_, developer_;
};

// Covers the three forms of the view: one's own account in a browser with the avatar, the same
// from the Android app with the key, and an account named by login. Refusals follow, and last a
// key that cannot be derived.
TEST_F(CfgCli, ShowsAnAccountWithItsKeyOrAvatar) {
  trov::db->Exec("UPDATE client SET avatar=? WHERE login=?", rowkit::Bytes(fixturePng()), kUser);
  grant(kUser, "B:100001");
  grant(kUser, "%");
  const std::string ident = identOf(kUser);
  // Spelled in capitals, so the app has to be recognised whatever the case of the word.
  const std::string android = "Mozilla/5.0 (Linux; ANDROID 13) app";

  Envelope own = call("GET", "/api/cfg/cli?t=" + user_);
  ASSERT_EQ(own.code, 200) << own.body;
  const bj::object& data = own.data.as_object();
  // Parsed objects keep the order of the text, so this comparison fixes the order of the members
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : data) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"auth", "avatar", "created", "ident", "login", "name", "role", "status",
                                            "type", "updated"}));
  EXPECT_EQ(data.at("avatar"), bj::value("data:image/png;base64," + platform::encoding::base64Encode(fixturePng())));
  EXPECT_EQ(data.at("name"), "客户乙");
  EXPECT_EQ(data.at("type"), "");
  EXPECT_EQ(data.at("ident"), bj::value(ident));
  EXPECT_EQ(data.at("login"), static_cast<std::int64_t>(kUser));
  EXPECT_EQ(data.at("status"), 0);
  EXPECT_TRUE(data.at("created").is_int64());
  // The time is in milliseconds: a value in seconds, around 1700000000, would fail.
  EXPECT_GT(data.at("updated").as_int64(), 1700000000000);
  EXPECT_EQ(data.at("role"), bj::parse(R"([{"id":70368744177664,"name":"客户"}])"));
  ASSERT_TRUE(data.at("auth").is_array());
  ASSERT_EQ(data.at("auth").as_array().size(), 2u);
  for (const auto& g : data.at("auth").as_array()) {
    EXPECT_EQ(g.at("ident"), bj::value(ident));
    // The order of the grants is left open, so each is compared with both specs.
    EXPECT_TRUE(g.at("spec") == "%" || g.at("spec") == "B:100001") << g;
    EXPECT_TRUE(g.at("created").is_string());
  }

  platform::httpc::Headers app = restle::testing::headers({{"User-Agent", android.c_str()}});
  Envelope keyed = call("GET", "/api/cfg/cli?t=" + user_, {}, app);
  ASSERT_EQ(keyed.code, 200) << keyed.body;
  EXPECT_FALSE(keyed.data.as_object().contains("avatar"));
  const std::string key(keyed.data.at("key").as_string());
  // 2048 hex digits stand for a key of 1024 bytes. The next check derives the same key from the
  // ident, so the reply must depend on nothing else.
  EXPECT_EQ(key.size(), 2048u);
  EXPECT_EQ(key, platform::encoding::hexEncode(trov::cfg.IDMgr.Load(ident).key));
  // Naming the login, even one's own, shows the avatar instead.
  Envelope named = call("GET", "/api/cfg/cli?login=" + std::to_string(kUser) + "&t=" + user_, {}, app);
  EXPECT_TRUE(named.data.as_object().contains("avatar"));
  EXPECT_FALSE(named.data.as_object().contains("key"));

  // Nothing stored: null roles and grants, an empty avatar; a manager may read it.
  Envelope bare = call("GET", "/api/cfg/cli?login=" + std::to_string(kOther) + "&t=" + admin_);
  ASSERT_EQ(bare.code, 200) << bare.body;
  EXPECT_TRUE(bare.data.at("auth").is_null());
  EXPECT_EQ(bare.data.at("avatar"), "");
  // Now a role of 0 and bytes that are no PNG: the roles turn null, and the avatar stays empty
  // rather than being sent under a wrong type.
  trov::db->Exec("UPDATE client SET role=0, avatar=? WHERE login=?", rowkit::Bytes(std::string("GIF89a")), kOther);
  bare = call("GET", "/api/cfg/cli?login=" + std::to_string(kOther) + "&t=" + admin_);
  EXPECT_TRUE(bare.data.at("role").is_null());
  EXPECT_EQ(bare.data.at("avatar"), "");

  struct Case {
    const char* name;
    std::string target;
    int code;
    std::string mesg;
  } refusals[] = {
      {"another account without the right", "login=" + std::to_string(kOther) + "&t=" + user_, 403, "您无权操作他人的账号"},
      {"login 0 is another account", "login=0&t=" + developer_, 403, "您无权操作他人的账号"},
      {"an unknown login", "login=13000000000&t=" + admin_, 404, "用户'13000000000'不存在"},
      {"a login that is no number", "login=x&t=" + admin_, 400, "调用参数错误"},
      {"PUT", "t=" + admin_, 405, "method not allowed"},
  };
  for (const auto& c : refusals) {
    // The case's name also picks the method: only the row called "PUT" is sent as one, so renaming
    // it changes the test.
    Envelope e = call(std::string(c.name) == "PUT" ? "PUT" : "GET", "/api/cfg/cli?" + c.target);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
  }

  // The key needs the master key of the accounts' slot.
  trov::cfg.IDMgr = {{3, "0x01"}};
  Envelope keyless = call("GET", "/api/cfg/cli?t=" + user_, {}, app);
  EXPECT_EQ(keyless.code, 500);
  EXPECT_EQ(keyless.mesg, "unknown UUID slot 255");
}

// The cases run in order on the same accounts and build on each other: the name set by the second
// case is still expected by the last. A new case in the middle must leave its account as the later
// ones expect it.
TEST_F(CfgCli, WritesWhatTheRightsRulesAllow) {
  grant(kUser, "B:1");
  grant(kOther, "A:old");
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::pair<std::string, std::string>> fields;
    // A 200 does not mean that each field was taken. A user who sends name, status, roles and
    // grants for the own account gets OK, yet only the name changes.
    int code;
    std::string mesg;
    std::uint64_t login;  // the account looked at afterwards
    std::string wantName;
    std::int64_t wantRole;
    std::int64_t wantStatus;
    // For the list " * ,A:n1 , B:2 ,, " the pieces are trimmed, empty ones dropped and "*" stored
    // as "%", which leaves three grants.
    std::vector<std::string> wantGrants;
  } cases[] = {
      {"a user at another account", user_, {{"login", std::to_string(kOther)}, {"name", "x"}}, 403, "您无权新增或修改用户",
       kOther, "他人", static_cast<std::int64_t>(kestlib::RoleOperator.bits()), 0, {"A:old"}},
      {"a user's own name, status, roles and grants", user_,
       {{"name", "  新名字 "}, {"status", "1"}, {"roles", std::to_string(kBit40)}, {"net", "A:x"}}, 200, "OK", kUser,
       "新名字", static_cast<std::int64_t>(kBit46), 0, {"B:1"}},
      {"a developer's own roles", developer_, {{"roles", std::to_string(kBit40)}}, 200, "OK", kDeveloper, "研发丙",
       static_cast<std::int64_t>(kBit43), 0, {}},
      {"a manager's own roles keep the manager's mask", admin_, {{"roles", std::to_string(kBit46)}}, 200, "OK", kAdmin,
       "管理员甲", static_cast<std::int64_t>(kBit46 | kBit40), 0, {}},
      {"a manager's own status stays", admin_, {{"status", "1"}}, 200, "OK", kAdmin, "管理员甲",
       static_cast<std::int64_t>(kBit46 | kBit40), 0, {}},
      {"a manager at another account", admin_,
       {{"login", std::to_string(kOther)}, {"status", "1"}, {"roles", std::to_string(kBit40) + "," + std::to_string(kBit46)},
        {"net", " * ,A:n1 , B:2 ,, "}},
       200, "OK", kOther, "他人", static_cast<std::int64_t>(kBit40 | kBit46), 1, {"%", "A:n1", "B:2"}},
      {"an empty net removes every grant", admin_, {{"login", std::to_string(kOther)}, {"net", ""}}, 200, "OK", kOther,
       "他人", static_cast<std::int64_t>(kBit40 | kBit46), 1, {}},
      {"only t changes nothing", user_, {}, 200, "OK", kUser, "新名字", static_cast<std::int64_t>(kBit46), 0, {"B:1"}},
  };
  for (const auto& c : cases) {
    Envelope e = post(c.token, c.fields);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
    // Read after refused requests too, so a 403 that had already written something would show.
    Stored s = stored(c.login);
    EXPECT_EQ(s.name, c.wantName) << c.name;
    EXPECT_EQ(s.role, c.wantRole) << c.name;
    EXPECT_EQ(s.status, c.wantStatus) << c.name;
    EXPECT_EQ(s.grants, c.wantGrants) << c.name;
  }
}

// A request is stored whole or not at all. Several cases pair a good new name with a bad grant
// list or password, so a partial write would show as a changed name.
TEST_F(CfgCli, RefusesBadRolesGrantsNamesAndPasswordsStoringNothing) {
  grant(kOther, "A:old");
  // The one snapshot all cases are compared with; since none may change anything, their order does
  // not matter.
  const Stored before = stored(kOther);
  const std::string other = std::to_string(kOther);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    int code;
    // Left open for the 500s, where only the code is fixed. The last case sends an overlong
    // password as well and still expects 208, so the registered login is noticed first.
    std::string mesg;  // empty: any
  } cases[] = {
      {"role 7", {{"roles", "7"}}, 400, "'7'不是合法的角色ID"},
      {"a blank role", {{"roles", " "}}, 400, "' '不是合法的角色ID"},
      {"an empty role", {{"roles", ""}}, 400, "''不是合法的角色ID"},
      {"letters after a comma", {{"roles", std::to_string(kBit40) + ",abc"}}, 400, "'abc'不是合法的角色ID"},
      {"a blank after a comma", {{"roles", std::to_string(kBit40) + ", " + std::to_string(kBit46)}}, 400,
       "' " + std::to_string(kBit46) + "'不是合法的角色ID"},
      {"two bits in one piece", {{"roles", std::to_string(kBit40 | kBit46)}}, 400,
       "'" + std::to_string(kBit40 | kBit46) + "'不是合法的角色ID"},
      {"an upper-case network", {{"net", "A:x,A:X"}}, 400, "'A:X'不是合法的网络标识"},
      {"a spec of another kind", {{"net", "C:x"}}, 400, "'C:x'不是合法的网络标识"},
      {"a spec named twice", {{"name", "改了"}, {"net", "A:n1,A:n1"}}, 500, ""},
      {"a blank name", {{"name", "  "}}, 400, "用户姓名不能为空"},
      {"73 bytes of password", {{"name", "改了"}, {"password", std::string(73, 'p')}}, 500, ""},
      {"create on a registered login", {{"create", "1"}, {"password", std::string(73, 'p')}}, 208,
       "'" + other + "'手机好已注册,无法创建账户"},
  };
  for (const auto& c : cases) {
    auto fields = c.fields;
    fields.emplace_back("login", other);
    Envelope e = post(admin_, fields);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(e.mesg, c.mesg) << c.name;
    }
    Stored s = stored(kOther);
    EXPECT_EQ(s.name, before.name) << c.name;
    EXPECT_EQ(s.role, before.role) << c.name;
    EXPECT_EQ(s.password, before.password) << c.name;
    EXPECT_EQ(s.grants, before.grants) << c.name;
  }

  // 72 bytes are hashed whole.
  const std::string longest(72, 'q');
  ASSERT_EQ(post(admin_, {{"login", other}, {"password", longest}}).code, 200);
  EXPECT_TRUE(trov::bcryptVerify(longest, stored(kOther).password));
  // bcrypt uses no more than 72 bytes. That 71 do not match shows the last byte counts; a 73rd
  // would be ignored, which is why the case above expects a refusal instead.
  EXPECT_FALSE(trov::bcryptVerify(std::string(71, 'q'), stored(kOther).password));
}

// Follows an account from creation with defaults through a later change, unbinding and creation
// anew, then checks what each status does to a live session.
TEST_F(CfgCli, CreatesAccountsAndDisablesOrUnbindsThem) {
  const std::string fresh = "13700000001";
  ASSERT_EQ(post(admin_, {{"login", fresh}, {"create", "1"}}).code, 200);
  Stored made = stored(13700000001);
  ASSERT_TRUE(made.exists);
  EXPECT_EQ(made.name, "无名氏");
  EXPECT_EQ(made.role, 0);
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(made.password, "");
  // The ident starts with its slot, 255 = ff in hex, and its 32 digits make 16 bytes.
  EXPECT_EQ(made.ident.substr(0, 2), "ff");
  EXPECT_EQ(made.ident.size(), 32u);
  // A second POST keeps the ident.
  ASSERT_EQ(post(admin_, {{"login", fresh}, {"name", "新人"}}).code, 200);
  // A new ident would cut the account off from its grants, which are stored under it.
  EXPECT_EQ(stored(13700000001).ident, made.ident);
  EXPECT_EQ(stored(13700000001).name, "新人");

  // Status 2 unbinds WeChat; such an account may be created again.
  trov::db->Exec("UPDATE client SET openid='wx-1' WHERE login=?", kOther);
  ASSERT_EQ(post(admin_, {{"login", std::to_string(kOther)}, {"status", "2"}}).code, 200);
  EXPECT_FALSE(stored(kOther).openid.has_value());
  EXPECT_EQ(stored(kOther).status, 2);
  Envelope again = post(admin_, {{"login", std::to_string(kOther)}, {"create", "1"}, {"name", "重建"}});
  EXPECT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(stored(kOther).name, "重建");
  // Creating it anew takes over the name but leaves the status at 2.
  EXPECT_EQ(stored(kOther).status, 2);

  // Only status 0 logs in: any other ends the account's live sessions at once, well within the
  // session cache's time; the sessions of other accounts stay.
  const struct {
    const char* status;
    int code;
  } statuses[] = {{"0", 200}, {"1", 401}, {"2", 401}, {"3", 401}, {"-1", 401}};
  // Raised before each use, so every status gets an account of its own, from 13700000101 on, and
  // an ended session cannot affect the next case.
  std::uint64_t login = 13700000100;
  for (const auto& c : statuses) {
    const std::string t = signIn(++login, kestlib::RoleCustomer);
    // Shows that the session works before the change; without it a 401 below could have another
    // cause.
    ASSERT_EQ(call("GET", "/api/cfg/cli?t=" + t).code, 200) << "status " << c.status;
    Envelope set = post(admin_, {{"login", std::to_string(login)}, {"status", c.status}});
    ASSERT_EQ(set.code, 200) << "status " << c.status << ": " << set.body;
    Envelope e = call("GET", "/api/cfg/cli?t=" + t);
    EXPECT_EQ(e.code, c.code) << "status " << c.status << ": " << e.body;
    if (c.code == 401) {
      EXPECT_EQ(e.mesg, "token expired") << "status " << c.status;
    }
  }
  EXPECT_EQ(call("GET", "/api/cfg/cli?t=" + user_).code, 200) << "other accounts' sessions stay";
}

// Every scheduler holds the system token: no write names the system login, whoever asks, so
// that it never gets a row nor has its session ended.
TEST_F(CfgCli, NeverWritesTheSystemLogin) {
  trov::fakes::FakeScheduler sched;
  sched.acceptToken("sched-token");
  sched.writeRow(*trov::db);
  // Made before the requests, so there is a system session that they could end. The copy taken
  // next is compared at the end.
  ASSERT_TRUE(trov::createSysToken());
  const std::string sys = trov::sysToken();
  const std::string system = std::to_string(trov::kSystemLogin);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Fields fields;
  } writes[] = {
      {"status 0", {{"status", "0"}}},
      {"status 1", {{"status", "1"}}},
      {"status 2", {{"status", "2"}}},
      {"status 3", {{"status", "3"}}},
      {"status -1", {{"status", "-1"}}},
      {"a creation", {{"create", "1"}}},
      {"a creation with a status", {{"create", "1"}, {"status", "1"}}},
      {"a name and a password", {{"name", "系统"}, {"password", "Secret-99"}}},
      {"roles and grants", {{"roles", std::to_string(kBit40)}, {"net", "*"}}},
      {"nothing but the login", {}},
  };
  const struct {
    const char* name;
    // A reference, so the strings it names must outlive the table; `admin_` and `sys` both do.
    const std::string& token;
    bool namesLogin;  // else the request names no login: its own
  } callers[] = {
      {"an administrator", admin_, true},
      {"the system token naming its login", sys, true},
      {"the system token for its own account", sys, false},
  };
  // Every caller tries every write: 3 × 10 = 30 requests, all refused with the same answer.
  for (const auto& who : callers) {
    for (const auto& c : writes) {
      Fields fields = c.fields;
      if (who.namesLogin) fields.emplace_back("login", system);
      Envelope e = post(who.token, fields);
      EXPECT_EQ(e.code, 403) << who.name << ", " << c.name << ": " << e.body;
      EXPECT_TRUE(e.data.is_null()) << who.name << ", " << c.name;
      EXPECT_EQ(e.mesg, "系统账户不能修改") << who.name << ", " << c.name;
      // SetUp plants no row for this login, so a row here could only come from the request just
      // made.
      EXPECT_FALSE(stored(trov::kSystemLogin).exists) << who.name << ", " << c.name;
    }
  }
  // The system session outlived every request, also behind the session cache.
  expireCachedSessions();
  EXPECT_EQ(call("GET", "/api/cfg/cli?t=" + sys + "&login=" + std::to_string(kOther)).code, 200);
  Envelope given = call("GET", "/api/access/" + sched.ident() + "?token=sched-token");
  ASSERT_EQ(given.code, 200) << given.body;
  // The scheduler must be handed the token from the start of the test. Together with the single
  // row counted below, this shows it was neither replaced nor doubled.
  EXPECT_EQ(given.data, bj::value(sys)) << "a new system token was made";
  EXPECT_EQ(countRows(fmt::format("SELECT COUNT(*) FROM tokens WHERE login={}", trov::kSystemLogin)), 1);
}

// Listens on the account's own channel while its grants change. Silence cannot be observed
// directly, so the test publishes a marker and checks that nothing came before it.
TEST_F(CfgCli, AnnouncesNewGrantsAndMovesTheAccountsTime) {
  const std::string ident = identOf(kOther);
  const std::string channel = "net_auth:" + ident;
  auto queue = std::make_shared<kestlib::Receiver>(8);
  kestlib::Subscribe(channel, queue);
  // Set far back, so the change is visible even when the whole test runs within one second.
  trov::db->Exec("UPDATE client SET updated='2020-01-01 00:00:00' WHERE login=?", kOther);

  ASSERT_EQ(post(admin_, {{"login", std::to_string(kOther)}, {"net", "B:5"}}).code, 200);
  // The 30 seconds are an upper bound; Receive returns as soon as the event is there.
  auto event = queue->Receive(30s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Chan, channel);
  // Real announcements have no subject, which sets them apart from the marker below.
  EXPECT_TRUE(event->Subj.empty());
  std::int64_t moved = countRows(fmt::format("SELECT COUNT(*) FROM client WHERE login={} AND updated>'2021-01-01'", kOther));
  EXPECT_EQ(moved, 1);

  // Grants a request may not change, and failed requests, announce nothing: the next event on
  // the channel is the test's own marker.
  const std::string otherToken = signIn(kOther, kestlib::RoleOperator);
  // Answered 200 because the grants are passed over, not refused; so the missing event is the only
  // outward sign besides the stored grants checked at the end.
  ASSERT_EQ(post(otherToken, {{"net", "A:mine"}}).code, 200);
  ASSERT_EQ(post(admin_, {{"login", std::to_string(kOther)}, {"net", "A:1,A:1"}}).code, 500);
  ASSERT_EQ(post(admin_, {{"login", std::to_string(kOther)}, {"net", "A:1,A:X"}}).code, 400);
  kestlib::Publish({.Chan = channel, .Subj = "marker", .Time = std::chrono::system_clock::now()});
  event = queue->Receive(30s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Subj, "marker");
  EXPECT_EQ(stored(kOther).grants, std::vector<std::string>{"B:5"});
  kestlib::Unsubscribe(channel, queue);
  queue->Close();
}

// Account writers at once: their grant writes deadlock now and then in the server, and such a
// write runs again, so that every creation answers OK with its grants stored.
TEST_F(CfgCli, ParallelCreationsWithGrantsAllAnswerOK) {
  constexpr int kWriters = 4;
  constexpr int kEach = 150;
  constexpr std::uint64_t kFirst = 13600000000;
  // One list per writer, so the threads need no lock; the checks on them run after the join, in
  // the test's own thread.
  std::vector<std::vector<std::string>> failures(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each writer its own block of numbers: writer 0 takes offsets 0 to 149, writer 1
        // starts at 150. No two requests share a login, so a failure cannot come from a number
        // already taken.
        const std::uint64_t login = kFirst + static_cast<std::uint64_t>(w * kEach + i);
        Envelope e = post(admin_, {{"login", std::to_string(login)},
                                   {"create", "1"},
                                   {"name", "批量"},
                                   {"net", fmt::format("A:w{},B:{}", w, i)}});
        if (e.code != 200) failures[w].push_back(fmt::format("{}: {}", login, e.body));
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_TRUE(failures[w].empty()) << "writer " << w << ": " << failures[w].size() << " failed, the first "
                                     << (failures[w].empty() ? "" : failures[w].front());
  }
  // BETWEEN includes both ends: 13600000000 to 13600000599 are the 4 × 150 = 600 accounts.
  const std::string range = fmt::format("login BETWEEN {} AND {}", kFirst, kFirst + kWriters * kEach - 1);
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM client WHERE " + range), kWriters * kEach);
  // Two grants for each account make 1200, which shows that a write run again neither lost nor
  // doubled any.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM net_auth WHERE ident IN (SELECT ident FROM client WHERE " + range + ")"),
            2 * kWriters * kEach);
}

// Creations of one new number at once: one creates the account, the others find it and answer
// 208 as they would after its commit; none overwrites it. Each insert is held back a moment, so
// that every request has read before the first one commits.
TEST_F(CfgCli, CreationsOfOneNumberAtOnceMakeOneAccountAndRefuseTheRest) {
  constexpr int kRounds = 3;
  constexpr int kWriters = 8;
  // Creating a trigger whose name exists fails, so one left by an interrupted run is removed
  // first.
  trov::db->Exec("DROP TRIGGER IF EXISTS pause_client");
  trov::db->Exec("CREATE TRIGGER pause_client BEFORE INSERT ON client FOR EACH ROW DO SLEEP(0.05)");
  for (int round = 0; round < kRounds; ++round) {
    // A new number for each round, since an account made in one round would have all creations of
    // the next refused.
    const std::uint64_t login = 13500000000 + static_cast<std::uint64_t>(round);
    std::vector<Envelope> replies(kWriters);
    // Counts exactly the writers: each waits until all have arrived, then they post together. With
    // a higher count they would wait for ever.
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        start.arrive_and_wait();
        // Each thread writes only its own element of a vector that is already full size, so no
        // lock is needed. The name carries the writer's number for the check below.
        replies[w] = post(admin_, {{"login", std::to_string(login)}, {"create", "1"}, {"name", fmt::format("写者{}", w)}});
      });
    }
    for (auto& t : writers) t.join();
    std::vector<int> made;
    for (int w = 0; w < kWriters; ++w) {
      if (replies[w].code == 200) {
        made.push_back(w);
      } else {
        EXPECT_EQ(replies[w].code, 208) << "round " << round << " writer " << w << ": " << replies[w].body;
        EXPECT_EQ(replies[w].mesg, fmt::format("'{}'手机好已注册,无法创建账户", login)) << "round " << round;
      }
    }
    ASSERT_EQ(made.size(), 1u) << "round " << round;
    // The stored name must be that of the one writer told 200. Another name would mean that a
    // refused request had still written over the account.
    EXPECT_EQ(stored(login).name, fmt::format("写者{}", made[0])) << "round " << round << ": overwritten";
  }
  trov::db->Exec("DROP TRIGGER IF EXISTS pause_client");
}

// Polls the feed twice with a change of grants in between, as a scheduler does, handing the mark
// of the first reply to the second poll.
TEST_F(CfgCli, TheNextPollOfTheFeedListsARegrantedAccount) {
  trov::fakes::FakeScheduler sched;
  sched.acceptToken("feed-token");
  sched.writeRow(*trov::db);
  plantNetwork({.ident = sched.ident(), .name = "A:n1"});
  // A grant for a network this scheduler does not serve, so the account has grants and is still
  // absent from the first reply.
  grant(kOther, "A:elsewhere");
  // The path ends with "updated=", so each poll only appends its mark.
  const std::string feed = "/api/syscfg/" + sched.ident() + "/net_auth?token=feed-token&wait=0&updated=";
  Envelope first = call("GET", feed + "0");
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_TRUE(first.data.at("active").is_null()) << first.body;
  const std::int64_t mark = first.data.at("updated").as_int64();

  // Replaces the old grant, so only the new spec may appear in the next reply.
  ASSERT_EQ(post(admin_, {{"login", std::to_string(kOther)}, {"net", "A:n1"}}).code, 200);
  Envelope next = call("GET", feed + std::to_string(mark));
  ASSERT_EQ(next.code, 200) << next.body;
  ASSERT_TRUE(next.data.at("active").is_array()) << next.body;
  ASSERT_EQ(next.data.at("active").as_array().size(), 1u) << next.body;
  const bj::value& account = next.data.at("active").at(0);
  EXPECT_EQ(account.at("ident"), bj::value(identOf(kOther)));
  EXPECT_EQ(account.at("specs"), bj::array({"A:n1"}));
  // The mark has to move on, or the following poll would report the same change again.
  EXPECT_GT(next.data.at("updated").as_int64(), mark);
}

}  // namespace
}  // namespace trov_test
