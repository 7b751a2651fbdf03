// Sessions, the token check, renewal and logout against the private server.
#include "trov/access/tokens.h"

#include "kestlib/role.h"
#include "platform/stack/stack.h"
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "token/token.h"
#include "trov/access/session_test_support.h"
#include "trov/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace trov_test;
using kestlib::Role;

// Roles sit in bit 40 and above of a token's id and of a caller, while session ids and logins keep
// the 40 bits below. `~(kBit40 - 1)` is therefore the mask of every possible role bit.
constexpr std::uint64_t kBit40 = std::uint64_t{1} << 40;
const Role kAdmin = kestlib::RoleAdmin;
const Role kManager = kestlib::RoleManager;
const Role kCustomer = kestlib::RoleCustomer;

// Tests start with empty tables but share one service and one session cache, which SetUp leaves
// alone. Hits and misses of an earlier test can still be remembered, so tests that name a session
// id outright each take their own number (77, 99, 555).
class Sessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { openService(); }
  void SetUp() override {
    trov::db->Exec("DELETE FROM tokens");
    trov::db->Exec("DELETE FROM client");
  }

  // The ident is "ff" plus the login as 30 hexadecimal digits, 32 characters in all, so different
  // logins get different idents. Login 255 gives "ff", 28 zeros and "ff".
  static void addAccount(std::uint64_t login, Role role, int status = 0) {
    trov::db->Exec("INSERT INTO client (ident,login,role,status,name) VALUES (?,?,?,?,?)",
                   fmt::format("ff{:030x}", login), login, role.bits(), status, "账户");
  }
  // When no row has the id, `valid` keeps -1, which is before any real time. A check that the
  // result lies after `unixNow()` therefore also shows that the row exists.
  static std::int64_t validOf(std::uint64_t session) {
    std::int64_t valid = -1;
    rowkit::Scan(trov::db->QueryRow("SELECT valid FROM tokens WHERE id=?", session), valid);
    return valid;
  }
  // Counts ended sessions too: a new login or a renewal moves `valid` back and keeps the row,
  // while a logout deletes it.
  static std::int64_t sessionsOf(std::uint64_t login) {
    return countRows(fmt::format("SELECT COUNT(*) FROM tokens WHERE login={}", login));
  }
};

TEST_F(Sessions, RefusalsCarryTheirTextAndData) {
  auto [live, expiry] = trov::genToken(kAdmin, 13800000001, "甲", "kestx");
  std::uint64_t session = sessionOf(live);
  // A session row the cache has not seen, ended early 100 s ago.
  const std::uint64_t ended = 77;
  const std::int64_t endedAt = unixNow() - 100;
  trov::db->Exec("INSERT INTO tokens (id,app,login,name,valid) VALUES (?,'',13800000002,'乙',?)", ended, endedAt);
  const auto later = std::chrono::system_clock::now() + 1h;

  struct Case {
    const char* name;
    std::function<std::string()> token;
    std::string data;
    std::string mesg;
  } cases[] = {
      {"not hexadecimal", [] { return std::string("zz"); }, R"("0")", "corrupted token"},
      {"empty", [] { return std::string(); }, R"("0")", "corrupted token"},
      {"one digit changed",
       [&] {
         std::string t = live;
         // The digit changes whatever it was: '0' becomes '1' and anything else becomes '0'. The
         // text stays hexadecimal and keeps its length, so the refusal comes from the token's
         // contents and not from its form.
         t[30] = t[30] == '0' ? '1' : '0';
         return t;
       },
       R"("0")", "corrupted token"},
      {"revoked",
       [&] {
         // This is a second token for the live session, and only this one is revoked. Revocation
         // goes by token, not by session, which is why `live` can still pass at the end of the
         // test.
         std::string t = token::New(kAdmin.bits() | session, expiry);
         token::Revoke(t);
         return t;
       },
       R"("0")", "revoked token"},
      {"past its own expiry",
       [&] { return token::New(kAdmin.bits() | session, std::chrono::system_clock::now() - 1s); }, R"("0")",
       "expired token"},
      {"no session row", [&] { return token::New(kAdmin.bits() | 12345, later); }, R"("0")", "session not found"},
      {"session ended early", [&] { return token::New(kAdmin.bits() | ended, later); },
       "\"" + std::to_string(endedAt) + "\"", "token expired"},
  };
  for (const auto& c : cases) {
    Checked got = check(c.token());
    EXPECT_EQ(got.code, 401) << c.name;
    EXPECT_EQ(got.data, c.data) << c.name;
    EXPECT_EQ(got.mesg, c.mesg) << c.name;
  }
  EXPECT_EQ(check(live).code, 0) << "the live token still passes";
}

TEST_F(Sessions, CallerIsTheTokensRolesWithTheSessionsLogin) {
  const std::uint64_t L = 13800000010;
  // The expected caller is the role bits from 40 up joined with the low 40 bits of the login. A
  // role of customer plus 0xfff loses the 0xfff, which would otherwise run into the login. A login
  // with bit 45 set loses that bit, which would otherwise read as a role, and 13800000015 remains.
  struct Case {
    const char* name;
    Role role;
    std::uint64_t login;
    std::uint64_t caller;
    std::size_t tokenLength;  // 0: not fixed, the session id's own length decides
  } cases[] = {
      {"customer bit only", kCustomer, L, (std::uint64_t{1} << 46) + L, 76},
      {"two staff roles", kAdmin | kManager, L + 1, kAdmin.bits() + kManager.bits() + L + 1, 76},
      {"every role bit", Role(~(kBit40 - 1)), L + 2, ~(kBit40 - 1) | (L + 2), 80},
      {"no role", Role(0), L + 3, L + 3, 0},
      {"bits below 40 of the role are no roles", Role(kCustomer.bits() | 0xfff), L + 4, kCustomer.bits() + L + 4, 76},
      {"login beyond 40 bits is cut", kCustomer, (std::uint64_t{1} << 45) | (L + 5), kCustomer.bits() + L + 5, 76},
  };
  std::vector<std::string> tokens;
  for (const auto& c : cases) {
    auto [t, expiry] = trov::genToken(c.role, c.login, "名字", "mfg");
    tokens.push_back(t);
    if (c.tokenLength) {
      EXPECT_EQ(t.size(), c.tokenLength) << c.name;
    }
    Checked got = check(t);
    EXPECT_EQ(got.code, 0) << c.name << ": " << got.mesg;
    EXPECT_EQ(got.caller, c.caller) << c.name;
    EXPECT_EQ(got.name, "名字") << c.name;
    // The row holds the session as opened.
    auto row = rowkit::FetchRows(trov::db->Query("SELECT app,login,name,valid FROM tokens WHERE id=?", sessionOf(t)));
    ASSERT_EQ(row.size(), 1u) << c.name;
    EXPECT_EQ(row[0].Str("app"), "mfg") << c.name;
    EXPECT_EQ(static_cast<std::uint64_t>(row[0].Int("login")), c.caller & trov::kSessionBits) << c.name;
    EXPECT_EQ(row[0].Int("valid"), expiry.time_since_epoch().count()) << c.name;
    // `valid` counts whole seconds since the epoch, and a session runs 30 days, 2592000 s. The
    // margin of 5 s covers the time between the open and this line.
    EXPECT_NEAR(static_cast<double>(row[0].Int("valid") - unixNow()), 30 * 86400.0, 5) << c.name;
  }
  // Once the cache has forgotten them, the rows answer the same.
  expireCachedSessions();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    Checked got = check(tokens[i]);
    EXPECT_EQ(got.caller, cases[i].caller) << cases[i].name << " from the row";
    EXPECT_EQ(got.name, "名字") << cases[i].name << " from the row";
  }
}

TEST_F(Sessions, LongAccountNamesAreCutToWhatASessionHolds) {
  // The limit is 16 characters, not bytes: sixteen Chinese characters take 48 bytes in UTF-8 and
  // stay whole. "abcdefghijklmno名字" has 17 characters, and the cut after the sixteenth keeps all
  // three bytes of 名.
  struct Case {
    std::string name;
    std::string session;
  } cases[] = {
      {"一二三四五六七八九十甲乙丙丁戊己", "一二三四五六七八九十甲乙丙丁戊己"},  // 16 characters stay
      {"一二三四五六七八九十甲乙丙丁戊己庚辛壬癸", "一二三四五六七八九十甲乙丙丁戊己"},
      {std::string(32, 'n'), std::string(16, 'n')},
      {"abcdefghijklmno名字", "abcdefghijklmno名"},
      {"", ""},
  };
  std::uint64_t login = 13900000100;
  for (const auto& c : cases) {
    std::string t = trov::genToken(kAdmin, ++login, c.name, "kestx").first;
    EXPECT_EQ(check(t).name, c.session) << c.name;
    auto row = rowkit::FetchRows(trov::db->Query("SELECT name FROM tokens WHERE id=?", sessionOf(t)));
    ASSERT_EQ(row.size(), 1u) << c.name;
    EXPECT_EQ(row[0].Str("name"), c.session) << c.name;
  }
}

// An open ends the earlier session of the same login and app. The app "*" stands outside this rule
// in both directions: opening one ends nothing, and an open for another app does not end it. The
// effect shows only after the cache entries go, so all cases are opened first and the cache is
// expired once.
TEST_F(Sessions, ASecondLoginEndsTheFirstOfTheSameApp) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    bool firstStaysLive;
  } cases[] = {
      {"same app", "kestx", "kestx", false},
      {"no app, twice", "", "", false},
      {"two apps", "mfg", "orbitdesk", true},
      {"app '*' twice", "*", "*", true},
      {"'*', then an app", "*", "orbitcrew", true},
      {"an app, then '*'", "orbitcrew", "*", true},
  };
  struct Opened {
    std::string first, second;
  };
  std::vector<Opened> opened;
  std::uint64_t login = 13900000000;
  for (const auto& c : cases) {
    Opened o;
    o.first = trov::genToken(kAdmin, ++login, "甲", c.first).first;
    o.second = trov::genToken(kAdmin, login, "甲", c.second).first;
    // Until its cache entry goes, the first token still passes.
    EXPECT_EQ(check(o.first).code, 0) << c.name;
    opened.push_back(o);
  }
  expireCachedSessions();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Checked first = check(opened[i].first);
    if (c.firstStaysLive) {
      EXPECT_EQ(first.code, 0) << c.name << ": " << first.mesg;
    } else {
      // An ended session keeps its row, with `valid` moved back to the moment of the second open.
      // The window of 60 s tells that from the 30 days it was opened with, and from the -1 of a
      // missing row.
      std::int64_t endedAt = validOf(sessionOf(opened[i].first));
      EXPECT_LE(endedAt, unixNow()) << c.name;
      EXPECT_GT(endedAt, unixNow() - 60) << c.name;
      EXPECT_EQ(first.code, 401) << c.name;
      EXPECT_EQ(first.mesg, "token expired") << c.name;
      EXPECT_EQ(first.data, "\"" + std::to_string(endedAt) + "\"") << c.name;
    }
    EXPECT_EQ(check(opened[i].second).code, 0) << c.name;
  }
}

// App names must match exactly: neither case nor surrounding spaces are forgiven, and "**" is not
// "*". The refusal must arrive as a `TracedError`; an `HttpReply` counts as a failure.
TEST_F(Sessions, UnknownAppIsRefusedBeforeAnythingIsWritten) {
  const std::size_t cached = trov::sessionCache().size();
  for (const char* app : {"tanwick", "KESTX", " kestx", "**", "kestx "}) {
    try {
      trov::genToken(kAdmin, 13700000001, "甲", app);
      ADD_FAILURE() << app << ": accepted";
    } catch (const kestlib::HttpReply& reply) {
      ADD_FAILURE() << app << ": a reply " << reply.what();
    } catch (const platform::stack::TracedError& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("unknown app '{}'", app));
    }
  }
  EXPECT_EQ(sessionsOf(13700000001), 0);
  EXPECT_EQ(trov::sessionCache().size(), cached);
}

TEST_F(Sessions, OpensAtOnceNeverDeadlockAndLeaveOneLiveSessionPerLoginAndApp) {
  // Every insert of a session waits a moment, so that the opens of a round all read the live
  // sessions before any of them inserts.
  trov::db->Exec("DROP TRIGGER IF EXISTS pause_tokens");
  // The trigger belongs to the database and outlives the test. A leftover of an interrupted run is
  // dropped first, and the drop at the end keeps the 10 ms pause out of later tests.
  trov::db->Exec("CREATE TRIGGER pause_tokens BEFORE INSERT ON tokens FOR EACH ROW DO SLEEP(0.01)");
  struct Case {
    const char* name;
    bool oneLogin;  // else each open has a login of its own, all without sessions
  } cases[] = {{"one login", true}, {"several logins", false}};
  constexpr int kOpens = 8;
  std::uint64_t next = 13500000000;
  for (const Case& c : cases) {
    std::vector<std::uint64_t> logins;
    for (int i = 0; i < (c.oneLogin ? 1 : kOpens); ++i) logins.push_back(++next);
    // Each thread writes only the element of its own index, and the vector keeps its size
    // meanwhile, so no lock is needed. The main thread reads it after the block below has joined
    // them.
    std::vector<std::string> failures(kOpens);
    {
      std::vector<std::jthread> opens;
      for (int i = 0; i < kOpens; ++i) {
        opens.emplace_back([&, i] {
          // An exception leaving a thread's function would end the process, so it is kept as text
          // for the main thread to report, a deadlock error included.
          try {
            trov::genToken(kAdmin, logins[c.oneLogin ? 0 : i], "甲", "kestx");
          } catch (const std::exception& e) {
            failures[i] = e.what();
          }
        });
      }
    }
    for (int i = 0; i < kOpens; ++i) {
      EXPECT_EQ(failures[i], "") << c.name << ", open " << i;
    }
    for (std::uint64_t login : logins) {
      EXPECT_EQ(countRows(fmt::format("SELECT COUNT(*) FROM tokens WHERE login={} AND valid>{}", login, unixNow())), 1)
          << c.name << ": live sessions of " << login;
    }
  }
  trov::db->Exec("DROP TRIGGER pause_tokens");
}

TEST_F(Sessions, TakenSessionIdIsDrawnAgain) {
  const std::uint64_t seed = 20240601;
  // The same engine, seed and range as the service's draw predict its first two numbers. The first
  // is occupied beforehand by another login's row, so the open must meet the clash and settle on
  // the second.
  std::mt19937_64 engine(seed);
  std::uniform_int_distribution<std::uint64_t> range(0, trov::kSessionBits);
  const std::uint64_t taken = range(engine);
  const std::uint64_t next = range(engine);
  trov::db->Exec("INSERT INTO tokens (id,app,login,name,valid) VALUES (?,'kestx',13600000001,'旧',?)", taken,
                 unixNow() + 3600);
  // Restarts the service's draw from the seed. The very next open takes the first number, so no
  // other open may come between.
  trov::initSessions({.cacheClock = cacheNow, .seed = seed});
  auto [t, expiry] = trov::genToken(kAdmin, 13600000002, "新", "kestx");
  EXPECT_EQ(sessionOf(t), next);
  EXPECT_EQ(check(t).caller, kAdmin.bits() + 13600000002);
  auto old = rowkit::FetchRows(trov::db->Query("SELECT login,name FROM tokens WHERE id=?", taken));
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].Str("login"), "13600000001");
  EXPECT_EQ(old[0].Str("name"), "旧");
  // Drops the fixed seed, as later tests would otherwise go on drawing from this known sequence.
  trov::initSessions({.cacheClock = cacheNow});
}

TEST_F(Sessions, RenewalKeepsAppLoginAndRolesAndEndsTheOldSession) {
  const std::uint64_t L = 13500000001;
  addAccount(L, kAdmin | kManager);
  auto [old, oldExpiry] = trov::genToken(kAdmin | kManager, L, "丙", "orbitcrew");
  // Renewal opens a new session and ends the old one, but does not revoke the old token. Its later
  // refusal is therefore "token expired" with the end time, not "revoked token".
  auto [renewed, expiry] = trov::updToken(old);
  EXPECT_NE(renewed, old);
  EXPECT_NE(sessionOf(renewed), sessionOf(old));
  // Equality is allowed, as both sessions may open within the same second and then expire in the
  // same one.
  EXPECT_GE(expiry, oldExpiry);
  Checked got = check(renewed);
  EXPECT_EQ(got.caller, kAdmin.bits() + kManager.bits() + L);
  EXPECT_EQ(got.name, "丙");
  auto row = rowkit::FetchRows(trov::db->Query("SELECT app,login,name,valid FROM tokens WHERE id=?", sessionOf(renewed)));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].Str("app"), "orbitcrew");
  EXPECT_EQ(row[0].Str("login"), std::to_string(L));
  EXPECT_EQ(row[0].Str("name"), "丙");
  EXPECT_EQ(row[0].Int("valid"), expiry.time_since_epoch().count());
  EXPECT_LE(validOf(sessionOf(old)), unixNow());

  EXPECT_EQ(check(old).code, 0) << "cached until its entry goes";
  expireCachedSessions();
  Checked stale = check(old);
  EXPECT_EQ(stale.mesg, "token expired");
  EXPECT_EQ(stale.data, "\"" + std::to_string(validOf(sessionOf(old))) + "\"");
  EXPECT_EQ(check(renewed).code, 0);
  // A renewed token cannot be renewed from its ended predecessor again.
  Checked again = outcome([&] { return std::pair{std::uint64_t{0}, trov::updToken(old).first}; });
  EXPECT_EQ(again.mesg, "token expired");
}

// Opening a "*" session leaves the earlier ones live, so both `a` and `b` are live when `a` is
// renewed. Renewal is stricter than an open: it ends `b` along with `a`, and only the new "*"
// session stays.
TEST_F(Sessions, RenewalOfAStarSessionEndsTheOtherStarSessions) {
  const std::uint64_t L = 13500000002;
  addAccount(L, kAdmin);
  std::string a = trov::genToken(kAdmin, L, "丁", "*").first;
  std::string b = trov::genToken(kAdmin, L, "丁", "*").first;
  std::string other = trov::genToken(kAdmin, L, "丁", "kestx").first;
  std::string renewed = trov::updToken(a).first;
  EXPECT_LE(validOf(sessionOf(a)), unixNow());
  EXPECT_LE(validOf(sessionOf(b)), unixNow());
  EXPECT_GT(validOf(sessionOf(other)), unixNow()) << "another app's session stays";
  EXPECT_GT(validOf(sessionOf(renewed)), unixNow());
}

TEST_F(Sessions, RenewalDropsTheRolesTheAccountLost) {
  // The renewed roles are those in both the token and the account, plus the customer bit if the
  // token had it. A token of admin and manager with an admin account gives admin; a token of admin
  // with an account of both gives admin too, since renewal adds nothing. The customer bit needs no
  // stored role.
  struct Case {
    const char* name;
    Role account;
    Role token;
    Role renewed;
  } cases[] = {
      {"a role taken away", kAdmin, kAdmin | kManager, kAdmin},
      {"every role taken away", Role(0), kAdmin | kManager, Role(0)},
      {"the customer bit of the login stays", kAdmin, kAdmin | kCustomer, kAdmin | kCustomer},
      {"customer without stored roles", Role(0), kCustomer, kCustomer},
      {"a role given later is not added", kAdmin | kManager, kAdmin, kAdmin},
      {"bits beyond the roles go with the account", kAdmin, Role(kAdmin.bits() | (std::uint64_t{1} << 50)), kAdmin},
  };
  std::uint64_t login = 13400000000;
  for (const auto& c : cases) {
    addAccount(++login, c.account);
    std::string t = trov::genToken(c.token, login, "戊", "kestx").first;
    std::string renewed = trov::updToken(t).first;
    EXPECT_EQ(check(renewed).caller, c.renewed.bits() + login) << c.name;
    EXPECT_EQ(token::Inspect(renewed).id & ~trov::kSessionBits, c.renewed.bits()) << c.name;
  }
}

TEST_F(Sessions, RenewalRefusedForAMissingOrDisabledAccount) {
  struct Case {
    const char* name;
    bool account;  // an account exists when the session opens
    const char* change;
  } cases[] = {
      {"disabled", true, "UPDATE client SET status=1 WHERE login=?"},
      {"another status", true, "UPDATE client SET status=2 WHERE login=?"},
      {"deleted", true, "DELETE FROM client WHERE login=?"},
      {"never existed", false, nullptr},
  };
  std::uint64_t login = 13300000000;
  for (const auto& c : cases) {
    ++login;
    if (c.account) addAccount(login, kAdmin);
    std::string t = trov::genToken(kAdmin, login, "己", "mfg").first;
    const std::uint64_t session = sessionOf(t);
    if (c.change) trov::db->Exec(c.change, login);
    Checked got = outcome([&] { return std::pair{std::uint64_t{0}, trov::updToken(t).first}; });
    EXPECT_EQ(got.code, 401) << c.name;
    EXPECT_EQ(got.data, R"("0")") << c.name;
    EXPECT_EQ(got.mesg, "无效的访问令牌") << c.name;
    EXPECT_EQ(sessionsOf(login), 1) << c.name << ": no session was opened";
    EXPECT_GT(validOf(session), unixNow()) << c.name << ": the row was not changed";
    // The refused renewal revokes the token but leaves the session row as it was. The refusal
    // therefore holds at once, without waiting for the cache entry to go.
    EXPECT_EQ(check(t).mesg, "revoked token") << c.name;
  }
}

// Each status tried other than 0 refuses the open, the negative one included, while a login
// without an account may open. The system login is exempt, even with a row of status 1. Refusals
// carry null as data here, unlike the "0" of a refused renewal.
TEST_F(Sessions, OpensRefuseADisabledAccountAndWriteNothing) {
  struct Case {
    const char* name;
    std::uint64_t login;
    int status;  // -100: no account
    int code;    // 0: opened
  } cases[] = {
      {"status 1", 13300000101, 1, 403},
      {"status 2", 13300000102, 2, 403},
      {"status 3", 13300000103, 3, 403},
      {"status -1", 13300000104, -1, 403},
      {"status 0", 13300000105, 0, 0},
      {"no account", 13300000106, -100, 0},
      {"the system login, whatever a row of it says", trov::kSystemLogin, 1, 0},
  };
  for (const auto& c : cases) {
    if (c.status != -100) addAccount(c.login, kAdmin, c.status);
    Checked got = outcome([&] {
      return std::pair{std::uint64_t{0}, trov::genToken(kAdmin, c.login, "辛", "kestx").first};
    });
    EXPECT_EQ(got.code, c.code) << c.name;
    if (c.code != 0) {
      EXPECT_EQ(got.data, "null") << c.name;
      EXPECT_EQ(got.mesg, "用户无授权") << c.name;
    }
    EXPECT_EQ(sessionsOf(c.login), c.code == 0 ? 1 : 0) << c.name;
  }
}

// A change of an account's status under way (its row written, not yet committed) holds back an
// open of a session of that account until it ends, and the open then finds the account as the
// change left it: disabled, it writes nothing.
TEST_F(Sessions, AnOpenWaitsForAStatusChangeUnderWayAndFindsTheAccountDisabled) {
  struct Case {
    const char* name;
    int status;
    std::function<std::string(std::uint64_t login, const std::string& live)> open;  // gives a token
    int code;
    std::string mesg;
  } cases[] = {
      {"a login's session", 1,
       [](std::uint64_t login, const std::string&) { return trov::genToken(kAdmin, login, "壬", "kestx").first; }, 403,
       "用户无授权"},
      {"a session of the app *", 2,
       [](std::uint64_t login, const std::string&) { return trov::genToken(kAdmin, login, "壬", "*").first; }, 403,
       "用户无授权"},
      {"a renewal", -1, [](std::uint64_t, const std::string& live) { return trov::updToken(live).first; }, 401,
       "无效的访问令牌"},
  };
  std::uint64_t login = 13300000200;
  for (const auto& c : cases) {
    addAccount(++login, kAdmin);
    // This session must open before the status changes. It gives the renewal case its token, and
    // it is the one row that the count at the end expects.
    const std::string live = trov::genToken(kAdmin, login, "壬", "mfg").first;
    Checked got;
    std::atomic<bool> done = false;
    {
      // On a pool of its own: the test's thread holds the transaction and still reads the
      // service's pool.
      auto [tx, finish] = rowkit::Begin(rowkit::testing::database().pool());
      tx.Exec("UPDATE client SET status=? WHERE login=?", c.status, login);
      // The open needs its own thread because it blocks on the row that this thread has locked.
      // `got` needs no lock: it is read only after the join at the end of the block.
      std::jthread opening([&] {
        got = outcome([&] { return std::pair{std::uint64_t{0}, c.open(login, live)}; });
        done = true;
      });
      // Also stops on `done`, so an open that does not wait ends the polling at once and fails on
      // the next line.
      EXPECT_TRUE(lockWaitsReach([&](std::int64_t waiting) { return done || waiting > 0; })) << c.name;
      EXPECT_FALSE(done) << c.name << ": the open did not wait for the change";
      // Must run before the block ends: the thread is joined there, and it cannot finish while
      // this transaction holds the row.
      finish();
    }
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.mesg, c.mesg) << c.name;
    EXPECT_EQ(sessionsOf(login), 1) << c.name << ": a session was opened";
  }
}

TEST_F(Sessions, TheSystemLoginIsNeitherRenewedNorLoggedOut) {
  const Role all(~(kBit40 - 1));
  std::string t = trov::genToken(all, trov::kSystemLogin, "", "").first;
  for (const auto& [name, end] : {std::pair<const char*, std::function<void()>>{"renewal", [&] { trov::updToken(t); }},
                                  {"logout", [&] { trov::delToken(t); }}}) {
    try {
      end();
      ADD_FAILURE() << name << ": not refused";
    } catch (const kestlib::HttpReply& r) {
      EXPECT_EQ(r.Code, 403) << name;
      EXPECT_TRUE(r.Data.is_null()) << name;
      EXPECT_EQ(r.Mesg, "系统令牌不能用于此操作") << name;
    }
    EXPECT_EQ(sessionsOf(trov::kSystemLogin), 1) << name;
    EXPECT_GT(validOf(sessionOf(t)), unixNow()) << name;
    // Clearing the cache makes the next check read the row, which shows that neither call ended
    // the session. The token is not revoked either, unlike one refused for a disabled account.
    expireCachedSessions();
    EXPECT_EQ(check(t).caller, all.bits() | trov::kSystemLogin) << name;
  }
}

TEST_F(Sessions, RenewalRefusalsOfTheTokenOrSession) {
  const std::uint64_t L = 13200000001;
  addAccount(L, kAdmin);
  std::string live = trov::genToken(kAdmin, L, "庚", "kestx").first;
  trov::db->Exec("INSERT INTO tokens (id,app,login,name,valid) VALUES (99,'kestx',?,'庚',?)", L, unixNow() - 5);
  const auto later = std::chrono::system_clock::now() + 1h;
  struct Case {
    const char* name;
    std::string token;
    std::string data;
    std::string mesg;
  } cases[] = {
      {"corrupted", "0123", R"("0")", "corrupted token"},
      {"past its own expiry", token::New(kAdmin.bits() | sessionOf(live), std::chrono::system_clock::now() - 1s),
       R"("0")", "expired token"},
      {"no session row", token::New(kAdmin.bits() | 4242, later), R"("0")", "session not found"},
      {"session ended", token::New(kAdmin.bits() | 99, later), "\"" + std::to_string(unixNow() - 5) + "\"",
       "token expired"},
  };
  for (const auto& c : cases) {
    Checked got = outcome([&] { return std::pair{std::uint64_t{0}, trov::updToken(c.token).first}; });
    EXPECT_EQ(got.code, 401) << c.name;
    EXPECT_EQ(got.data, c.data) << c.name;
    EXPECT_EQ(got.mesg, c.mesg) << c.name;
  }
  EXPECT_EQ(sessionsOf(L), 2) << "nothing was opened";
}

TEST_F(Sessions, LogoutTakesEffectAtOnce) {
  std::string t = trov::genToken(kAdmin, 13100000001, "辛", "kestx").first;
  std::string other = trov::genToken(kAdmin, 13100000001, "辛", "mfg").first;
  // This check makes sure that the session is in the cache when it is ended. The refusal after
  // `delToken` then shows that logout clears the entry as well as the row.
  ASSERT_EQ(check(t).code, 0);
  trov::delToken(t);
  Checked got = check(t);
  EXPECT_EQ(got.mesg, "session not found");
  EXPECT_EQ(got.data, R"("0")");
  EXPECT_EQ(countRows(fmt::format("SELECT COUNT(*) FROM tokens WHERE id={}", sessionOf(t))), 0);
  EXPECT_EQ(check(other).code, 0) << "only that session ended";

  // Tokens that are not valid change nothing.
  for (std::string bad : {std::string("zz"), token::New(kAdmin.bits() | sessionOf(other), std::chrono::system_clock::now() - 1s)}) {
    // The second token names the live session of `other` but is past its own expiry, so logout
    // must not end a session by its id alone.
    EXPECT_NO_THROW(trov::delToken(bad));
  }
  EXPECT_EQ(check(other).code, 0);
  EXPECT_EQ(sessionsOf(13100000001), 1);
}

TEST_F(Sessions, CacheAnswersForFiveSecondsMissesIncluded) {
  // A row deleted behind the cache's back still passes until the entry goes.
  std::string t = trov::genToken(kAdmin, 13000000001, "壬", "kestx").first;
  trov::db->Exec("DELETE FROM tokens WHERE id=?", sessionOf(t));
  EXPECT_EQ(check(t).code, 0);

  // A miss is remembered: a row inserted behind the cache's back is not seen.
  const std::uint64_t late = 555;
  std::string missing = token::New(kCustomer.bits() | late, std::chrono::system_clock::now() + 1h);
  EXPECT_EQ(check(missing).mesg, "session not found");
  trov::db->Exec("INSERT INTO tokens (id,app,login,name,valid) VALUES (?,'',13000000002,'癸',?)", late,
                 unixNow() + 3600);
  EXPECT_EQ(check(missing).mesg, "session not found");

  // Entries live 5 s: once a removal pass has run 3 s later (it took out an entry of 1 s),
  // both answers stand.
  trov::sessionCache().Set("sentinel", trov::tokInfo{}, 1s);
  cacheClockAhead += 3000;
  // Removal does not follow the clock at once, so the test polls until the sentinel is gone.
  // Without that, the checks below could pass merely because no removal pass had run yet.
  ASSERT_TRUE(eventually([] { return !trov::sessionCache().Get("sentinel"); }));
  EXPECT_EQ(check(t).code, 0);
  EXPECT_EQ(check(missing).mesg, "session not found");

  expireCachedSessions();
  EXPECT_EQ(check(t).mesg, "session not found");
  Checked found = check(missing);
  EXPECT_EQ(found.code, 0) << found.mesg;
  EXPECT_EQ(found.caller, kCustomer.bits() + 13000000002);
  EXPECT_EQ(found.name, "癸");
}

}  // namespace
