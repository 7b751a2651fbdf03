// Valid requests at once on the real binary: each round starts its requests together behind a
// latch and then checks what they left. Registrations of one new number, password logins of one
// account and of many, transfers of networks to one new owner and stock-ins of one new serial
// never answer 500: every committed account is answered with a working token, and each round
// leaves one account or one inventory row. A trigger makes every insert into the contended
// table wait a few milliseconds in the database, so the requests of a round are certain to meet
// between their reads and their inserts instead of only now and then. Logins, renewals and
// registrations overlapping a disable of their account leave it no live session, in either
// order, which a lock the test holds makes certain.
#include "tests/harness/trov_process.h"

#include "kestlib/role.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/url.h"
#include "rowkit/rowkit.h"
#include "tests/fakes/peers.h"
#include "token/issuer.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <crypt.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bb = trov::blackbox;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// How many requests go at once, in how many rounds at most. Each test shares `kBudget` evenly
// among its cases and widths, and a share's rounds stop once it is spent: a slow machine runs
// fewer rounds rather than a long test (the pauses below make the first rounds meet already).
struct Width {
  const char* name;
  int requests;
  int rounds;
};
constexpr Width kWidths[] = {{"8 at once", 8, 20}, {"32 at once", 32, 20}};
constexpr std::chrono::milliseconds kBudget = 8s;

constexpr const char* kPassword = "Race-Secret-9";
constexpr const char* kMobSecret = "race-mob-secret";
const std::string kMobIV("\x21\x43\x65\x87\x09\xba\xdc\xfe", 8);

struct Reply {
  int code = -1;
  std::string mesg;
  bj::value data;
  std::string body;
};

Reply parse(const platform::httpc::Response& r) {
  Reply out{.body = r.body};
  try {
    bj::object envelope = bj::parse(r.body).as_object();
    out.code = static_cast<int>(envelope.at("code").to_number<std::int64_t>());
    out.mesg = std::string(envelope.at("mesg").as_string());
    out.data = envelope.at("data");
  } catch (const std::exception&) {
    // Not an envelope: code -1 with the body, which the failure message shows.
  }
  return out;
}

std::string form(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += (out.empty() ? "" : "&") + platform::httpc::escape(name) + "=" + platform::httpc::escape(value);
  }
  return out;
}

// `count` calls of `call` (given their index), started together behind a latch on threads of
// their own.
class Batch {
 public:
  Batch(int count, std::function<Reply(int)> call)
      : call_(std::move(call)), replies_(count), answered_(0), start_(count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        start_.arrive_and_wait();
        try {
          replies_[i] = call_(i);
        } catch (const std::exception& e) {
          replies_[i].body = e.what();
        }
        ++answered_;
      });
    }
  }
  // How many calls have answered so far.
  int answered() const { return answered_; }
  // Every reply in index order, once all calls have answered.
  std::vector<Reply> replies() {
    threads_.clear();  // joins
    return replies_;
  }

 private:
  std::function<Reply(int)> call_;
  std::vector<Reply> replies_;
  std::atomic<int> answered_;
  std::latch start_;
  std::vector<std::jthread> threads_;
};

// `count` calls of `call` (given their index) started together; their replies in index order.
std::vector<Reply> atOnce(int count, const std::function<Reply(int)>& call) { return Batch(count, call).replies(); }

// Every insert into `table` waits `seconds` in the database before it takes its locks, while
// this lives.
class InsertPause {
 public:
  InsertPause(std::string table, double seconds) : table_(std::move(table)) {
    db().Exec(fmt::format("DROP TRIGGER IF EXISTS pause_{}", table_));
    db().Exec(fmt::format("CREATE TRIGGER pause_{0} BEFORE INSERT ON {0} FOR EACH ROW DO SLEEP({1})", table_, seconds));
  }
  ~InsertPause() { db().Exec(fmt::format("DROP TRIGGER IF EXISTS pause_{}", table_)); }
  InsertPause(const InsertPause&) = delete;
  InsertPause& operator=(const InsertPause&) = delete;

 private:
  static rowkit::Pool& db() { return bb::Database::get().pool(); }
  std::string table_;
};

std::int64_t count(const std::string& query, std::vector<rowkit::Value> args) {
  std::int64_t n = -1;
  rowkit::Scan(bb::Database::get().pool().QueryRow(query, args), n);
  return n;
}

// Every insert into `tokens` passes a gate inside the transaction that inserts it, while this
// lives: at once while the gate is open, and only once it opens again while the test holds it
// closed (with a database lock on a connection of its own).
class SessionGate {
 public:
  SessionGate() {
    db().Exec("DROP TRIGGER IF EXISTS gate_tokens");
    db().Exec(
        fmt::format("CREATE TRIGGER gate_tokens BEFORE INSERT ON tokens FOR EACH ROW BEGIN "
                    "DO GET_LOCK('{0}', 60); DO RELEASE_LOCK('{0}'); END",
                    kLock));
  }
  ~SessionGate() {
    open();
    db().Exec("DROP TRIGGER IF EXISTS gate_tokens");
  }
  SessionGate(const SessionGate&) = delete;
  SessionGate& operator=(const SessionGate&) = delete;

  void close() {
    holder_.emplace(rowkit::Begin(db()));
    holder_->tx.Exec(fmt::format("DO GET_LOCK('{}', 60)", kLock));
  }
  void open() {
    if (!holder_) return;
    holder_->tx.Exec(fmt::format("DO RELEASE_LOCK('{}')", kLock));
    holder_->finish();
    holder_.reset();
  }
  // How many inserts wait at the closed gate now.
  static std::int64_t waiting() {
    return count("SELECT COUNT(*) FROM information_schema.processlist WHERE state='User lock' AND info LIKE ?",
                 {fmt::format("%{}%", kLock)});
  }

 private:
  static constexpr const char* kLock = "trov_session_gate";
  static rowkit::Pool& db() { return bb::Database::get().pool(); }
  std::optional<rowkit::Transaction> holder_;
};

// True once `done` holds, given how many transactions of the database wait for a row lock;
// polled for at most 30 s. InnoDB refreshes its view of the transactions only when it was not
// read for 100 ms, so each poll waits longer than that first.
bool lockWaitsReach(const std::function<bool(std::int64_t waiting)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::this_thread::sleep_for(120ms);
    std::int64_t waiting = count(
        "SELECT COUNT(*) FROM information_schema.innodb_trx t JOIN information_schema.processlist p "
        "ON p.id=t.trx_mysql_thread_id WHERE t.trx_state='LOCK WAIT' AND p.db='trov'",
        {});
    if (done(waiting)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

// True once `done` holds, polled for at most 30 s.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A bcrypt hash of `kPassword` at the lowest cost, so that logins spend their time on sessions.
const std::string& passwordHash() {
  static const std::string hash = [] {
    auto data = std::make_unique<crypt_data>();
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting);
    return std::string(crypt_r(kPassword, setting, data.get()));
  }();
  return hash;
}

class Races : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gateway_ = std::make_unique<trov::fakes::FakeSmsGateway>();
    mob_ = std::make_unique<trov::fakes::FakeMobTech>("race-app", kMobSecret, kMobIV);
    wechat_ = std::make_unique<trov::fakes::FakeWeChat>("wx-race", "wx-race-secret");
    trov_ = std::make_unique<bb::TrovProcess>(bb::Config()
                                                  .withObjectStore()
                                                  .set("msg_url", "\"" + gateway_->url() + "\"")
                                                  .set("msg_sign", "\"天网\"")
                                                  .set("mob_appkey", "race-app")
                                                  .set("mob_secret", kMobSecret)
                                                  .set("mob_url", "\"" + mob_->url() + "\"")
                                                  .set("mob_iv", "\"" + platform::encoding::hexEncode(kMobIV) + "\"")
                                                  .set("wx_oauth", "{wx-race: wx-race-secret}")
                                                  .set("wx_url", "\"" + wechat_->url() + "\""));
  }
  static void TearDownTestSuite() {
    if (trov_) {
      EXPECT_EQ(trov_->stop(), 0);
    }
    trov_.reset();
    gateway_.reset();
    mob_.reset();
    wechat_.reset();
  }
  void SetUp() override { ASSERT_TRUE(trov_->ready()); }

  static Reply get(const std::string& route, const Fields& fields) { return parse(trov_->get(route + "?" + form(fields))); }
  static Reply post(const std::string& route, const Fields& fields) {
    platform::httpc::Headers headers;
    headers.add("Content-Type", "application/x-www-form-urlencoded");
    return parse(trov_->call("POST", route, form(fields), headers));
  }

  // The SMS code that the gateway was given for `mobile`.
  static std::string sendCode(std::uint64_t mobile) {
    Reply sent = get("/api/sendsms", {{"mobile", std::to_string(mobile)}});
    EXPECT_EQ(sent.code, 200) << sent.body;
    auto messages = gateway_->messages();
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      std::string code;
      if (m->mobile == std::to_string(mobile) && RE2::PartialMatch(m->message, "验证码：(\\d{6})", &code)) return code;
    }
    ADD_FAILURE() << "no code for " << mobile;
    return "";
  }

  // Accounts of `logins` that log in with `kPassword`.
  static void addAccounts(const std::vector<std::uint64_t>& logins) {
    std::vector<rowkit::Record> rows;
    for (std::uint64_t login : logins) {
      rows.push_back({{"ident", fmt::format("ff{:030x}", login)}, {"login", login}, {"role", kestlib::RoleAdmin.bits()},
                      {"name", "赛跑"}, {"password", passwordHash()}});
    }
    rowkit::InsertRows(bb::Database::get().pool(), "client", rows);
  }

  // Each token of `replies` (to the login that `loginOf` gives for its index) is sealed with the
  // service's key and names a committed session of that login; each of those logins has one
  // live session, and "/api/auth" takes its token.
  static void expectWorkingTokens(const std::vector<Reply>& replies, const std::function<std::uint64_t(int)>& loginOf,
                                  const std::string& where) {
    static const std::unique_ptr<token::Issuer> issuer = [] {
      std::string seed = trov_->config().value("token_seed");
      if (seed.size() >= 2 && (seed.front() == '"' || seed.front() == '\'')) seed = seed.substr(1, seed.size() - 2);
      auto made = std::make_unique<token::Issuer>();
      made->Init(platform::encoding::hexDecode(seed).value());
      return made;
    }();
    std::set<std::uint64_t> logins;
    for (int i = 0; i < static_cast<int>(replies.size()); ++i) logins.insert(loginOf(i));
    std::vector<rowkit::Value> args(logins.begin(), logins.end());
    struct Session {
      std::uint64_t login;
      bool live;
    };
    std::map<std::uint64_t, Session> sessions;  // by id: every session of those logins
    std::map<std::uint64_t, int> liveOf;         // login -> its live sessions
    for (const auto& row : rowkit::FetchRows(bb::Database::get().pool().Query(
             "SELECT id,login,valid FROM tokens WHERE login IN (" + rowkit::placeholderList(args.size()) + ")", args))) {
      const bool live = row.Int("valid") > unixNow();
      sessions[static_cast<std::uint64_t>(row.Int("id"))] = {static_cast<std::uint64_t>(row.Int("login")), live};
      if (live) ++liveOf[static_cast<std::uint64_t>(row.Int("login"))];
    }
    for (std::uint64_t login : logins) EXPECT_EQ(liveOf[login], 1) << where << ": live sessions of " << login;
    for (int i = 0; i < static_cast<int>(replies.size()); ++i) {
      const std::string token(replies[i].data.at("token").as_string());
      auto session = sessions.find(issuer->Verify(token) & ((std::uint64_t{1} << 40) - 1));
      ASSERT_NE(session, sessions.end()) << where << ", token " << i << ": no session";
      EXPECT_EQ(session->second.login, loginOf(i)) << where << ", token " << i;
      if (!session->second.live) continue;
      Reply auth = get("/api/auth", {{"t", token}});
      EXPECT_EQ(auth.code, 200) << where << ", token " << i << ": " << auth.body;
      EXPECT_EQ(auth.data.at("login"), bj::value(std::to_string(loginOf(i)))) << where << ", token " << i;
    }
  }

  // A token of the production staff, with the plans that stock-ins name: a part that needs no
  // parts (model "PTT"), and a base station that needs a PTT and an RDT board (model "ST").
  static std::string stockClerk() {
    if (count("SELECT COUNT(*) FROM mfg_plan WHERE batch='R'", {}) == 0) {
      bb::Database::get().pool().Exec("INSERT INTO mfg_plan (sku,class,plan,batch,model,status,creator) VALUES "
                                      "(1,'ptt',1000,'R','PTT',1,'race'),(2,'station',1000,'R','ST',1,'race')");
    }
    return trov_->signIn(13900000001, kestlib::RoleAdmin.bits(), "生产");
  }
  // A part of `cls` in stock at the warehouse as `serial`.
  static void stockPart(const std::string& serial, const std::string& cls) {
    bb::Database::get().pool().Exec(
        "INSERT INTO inventory (serial,class,plan,status,ref) VALUES (?,?,0,0,'plovermast')", serial, cls);
  }
  static rowkit::Record item(const std::string& serial) {
    auto rows = rowkit::FetchRows(bb::Database::get().pool().Query("SELECT * FROM inventory WHERE serial=?", serial));
    return rows.empty() ? rowkit::Record{} : rows.front();
  }

  static inline std::unique_ptr<trov::fakes::FakeSmsGateway> gateway_;
  static inline std::unique_ptr<trov::fakes::FakeMobTech> mob_;
  static inline std::unique_ptr<trov::fakes::FakeWeChat> wechat_;
  static inline std::unique_ptr<bb::TrovProcess> trov_;
};

// Runs `round` (given its index) `width.rounds` times at most, within its share of the budget (one of `shares`),
// and stops after the first round that failed.
void rounds(const Width& width, std::size_t shares, const std::function<void(int)>& round) {
  const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int failures = result.total_part_count();
  const auto until = std::chrono::steady_clock::now() + kBudget / shares;
  for (int r = 0; r < width.rounds && std::chrono::steady_clock::now() < until && result.total_part_count() == failures;
       ++r) {
    round(r);
  }
}

TEST_F(Races, RegistrationsOfOneNumberAllAnswerWithAWorkingToken) {
  InsertPause pause("tokens", 0.002);
  std::uint64_t number = 13200000000;
  for (const Width& width : kWidths) {
    rounds(width, std::size(kWidths), [&](int r) {
      const std::uint64_t mobile = ++number;
      const std::string code = sendCode(mobile);
      auto replies = atOnce(width.requests, [&](int) {
        return get("/api/register", {{"mobile", std::to_string(mobile)}, {"otp", code}});
      });
      for (const Reply& reply : replies) {
        ASSERT_EQ(reply.code, 200) << width.name << ", round " << r << ": " << reply.body;
      }
      expectWorkingTokens(replies, [&](int) { return mobile; }, fmt::format("{}, round {}", width.name, r));
      EXPECT_EQ(count("SELECT COUNT(*) FROM client WHERE login=?", {mobile}), 1) << width.name << ", round " << r;
    });
  }
}

TEST_F(Races, PasswordLoginsAtOnceAllOpenTheirSession) {
  struct Case {
    const char* name;
    bool oneAccount;  // else each request logs in an account of its own
  } cases[] = {{"one account", true}, {"many accounts", false}};
  InsertPause pause("tokens", 0.002);
  std::uint64_t next = 13500000000;
  for (const Case& c : cases) {
    for (const Width& width : kWidths) {
      rounds(width, std::size(cases) * std::size(kWidths), [&](int r) {
        // Fresh logins each round: a login without session rows is where opens meet in the index.
        std::vector<std::uint64_t> logins;
        for (int i = 0; i < (c.oneAccount ? 1 : width.requests); ++i) logins.push_back(++next);
        addAccounts(logins);
        auto loginOf = [&](int i) { return logins[c.oneAccount ? 0 : i]; };
        auto replies = atOnce(width.requests, [&](int i) {
          return get("/api/login", {{"user", std::to_string(loginOf(i))}, {"pass", kPassword}, {"app", "kestx"}});
        });
        for (const Reply& reply : replies) {
          ASSERT_EQ(reply.code, 200) << c.name << ", " << width.name << ", round " << r << ": " << reply.body;
        }
        expectWorkingTokens(replies, loginOf, fmt::format("{}, {}, round {}", c.name, width.name, r));
      });
    }
  }
}

TEST_F(Races, TransfersToOneNewOwnerAllMoveTheirNetworkToOneAccount) {
  InsertPause pause("client", 0.002);
  constexpr int kCallers = 32;
  std::vector<std::string> tokens;
  for (int i = 0; i < kCallers; ++i) {
    tokens.push_back(trov_->signIn(13800000000 + i, kestlib::RoleCustomer.bits(), "卖方"));
  }
  std::uint64_t owner = 13700000000;
  int network = 100000;
  for (const Width& width : kWidths) {
    rounds(width, std::size(kWidths), [&](int r) {
      const std::uint64_t buyer = ++owner;
      const std::string code = sendCode(buyer);
      std::vector<std::string> names;
      for (int i = 0; i < width.requests; ++i) {
        names.push_back(fmt::format("B:{}", ++network));
        bb::Database::get().pool().Exec("INSERT INTO net_assign (ident,name,owner,props) VALUES ('race',?,?,'{}')",
                                        names.back(), 13800000000 + i);
      }
      auto replies = atOnce(width.requests, [&](int i) {
        return post("/api/cfg/net/xfer",
                    {{"t", tokens[i]}, {"owner", std::to_string(buyer)}, {"otp", code}, {"name", names[i]}});
      });
      for (const Reply& reply : replies) {
        ASSERT_EQ(reply.code, 200) << width.name << ", round " << r << ": " << reply.body;
        EXPECT_EQ(reply.mesg, "迁移了1个网络") << width.name << ", round " << r;
      }
      EXPECT_EQ(count("SELECT COUNT(*) FROM client WHERE login=?", {buyer}), 1) << width.name << ", round " << r;
      EXPECT_EQ(count("SELECT COUNT(*) FROM net_assign WHERE owner=?", {buyer}), width.requests)
          << width.name << ", round " << r;
    });
  }
}

TEST_F(Races, StockInsOfOneNewSerialAllAnswerOkWithOneInventoryRow) {
  const std::string token = stockClerk();
  struct Case {
    const char* name;
    const char* model;
    bool parts;   // a device with its two parts
    bool report;  // with a test report, stored in the object store inside the transaction
  } cases[] = {
      {"a part", "PTT", false, false},
      {"a device with its parts", "ST", true, false},
      {"a part with a test report", "PTT", false, true},
  };
  InsertPause pause("inventory", 0.002);
  int next = 0;
  for (const Case& c : cases) {
    for (const Width& width : kWidths) {
      rounds(width, std::size(cases) * std::size(kWidths), [&](int r) {
        const std::string serial = fmt::format("{}-R-{}", c.model, ++next);
        Fields fields = {{"t", token}, {"serial", serial}};
        std::vector<std::string> parts;
        if (c.parts) {
          parts = {fmt::format("PTT-P-{}", next), fmt::format("RDT-P-{}", next)};
          stockPart(parts[0], "ptt");
          stockPart(parts[1], "rdt");
          fields.emplace_back("parts", parts[0] + "," + parts[1]);
        }
        if (c.report) {
          const std::string name = fmt::format("report-{}.txt", next);
          std::ofstream(trov_->store() / name) << "检测合格 " << serial;
          fields.emplace_back("report", name);
        }
        auto replies = atOnce(width.requests, [&](int) { return post("/api/mfg/stock", fields); });
        for (const Reply& reply : replies) {
          ASSERT_EQ(reply.code, 200) << c.name << ", " << width.name << ", round " << r << ": " << reply.body;
          EXPECT_EQ(reply.mesg, "OK") << c.name << ", round " << r;
        }
        const std::string where = c.name + std::string(", ") + width.name + ", round " + std::to_string(r);
        EXPECT_EQ(count("SELECT COUNT(*) FROM inventory WHERE serial=?", {serial}), 1) << where;
        EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE serial=? AND operate='入库'", {serial}), 1) << where;
        const std::string device = item(serial).Str("id");
        for (const auto& part : parts) {
          EXPECT_EQ(item(part).Int("status"), 1) << where << ": " << part;
          EXPECT_EQ(item(part).Str("ref"), device) << where << ": " << part;
          EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE serial=? AND operate='装配'", {part}), 1) << where;
        }
      });
    }
  }
}

TEST_F(Races, StockInFitsPartsNamedInAnotherLetterCaseAsStored) {
  const std::string token = stockClerk();
  stockPart("PTT-C-1", "ptt");
  stockPart("RDT-C-1", "rdt");
  // The PTT board named twice, in two letter cases: one part, fitted once.
  Reply reply = post("/api/mfg/stock", {{"t", token}, {"serial", "ST-R-C1"}, {"parts", "ptt-c-1,PTT-C-1, Rdt-c-1"}});
  ASSERT_EQ(reply.code, 200) << reply.body;
  const std::string device = item("ST-R-C1").Str("id");
  ASSERT_FALSE(device.empty());
  for (const char* stored : {"PTT-C-1", "RDT-C-1"}) {
    EXPECT_EQ(item(stored).Int("status"), 1) << stored;
    EXPECT_EQ(item(stored).Str("ref"), device) << stored;
    EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE serial=? AND operate='装配' AND serial COLLATE utf8mb4_bin=?",
                    {stored, stored}),
              1)
        << stored << ": recorded under its stored serial";
  }
  Reply missing = post("/api/mfg/stock", {{"t", token}, {"serial", "ST-R-C2"}, {"parts", "ptt-c-9,rdt-c-1"}});
  EXPECT_EQ(missing.code, 404) << missing.body;
  EXPECT_EQ(missing.mesg, "部件'ptt-c-9'未入库");
}

// One way a session opens, as a client takes it for the account of `login`, with what the route
// answers when it finds that account disabled.
struct Open {
  const char* name;
  // What the open needs before the round (a code sent, a handle, a token): the request it sends.
  std::function<std::function<Reply()>(std::uint64_t login)> prepare;
  int refusedCode;
  const char* refusedMesg;
  bool renewal = false;  // the account holds a session before the round
  bool binding = false;  // the open binds a WeChat identity to the account
};

// Every way a session opens, overlapping a disable of its account by "/api/cfg/cli" (any status
// but 0): the account ends disabled with no live session, and a token the open answered with is
// refused at once. A round runs every way at once, each for an account of its own, in one of two
// orders made certain by a lock the test holds. Open first: the opens are held inside their
// transactions, just before their session's insert, while the disables are started; each
// disable then waits for its open and ends the session it committed. Disable first: the test
// holds the accounts' rows while the disables and then the opens are started, so that each
// disable is first in line for its row and each open, which checks the account under a lock of
// that row, finds it disabled and answers as its route answers a disabled account, writing
// nothing (a registration binding WeChat does not enable the account again).
TEST_F(Races, OpensOverlappingADisableLeaveTheAccountNoLiveSession) {
  const std::string admin = trov_->signIn(13910000001, kestlib::RoleAdmin.bits(), "管理员");
  const Open opens[] = {
      {"a password login",
       [](std::uint64_t login) {
         return [login] {
           return get("/api/login", {{"user", std::to_string(login)}, {"pass", kPassword}, {"app", "kestx"}});
         };
       },
       404, "用户不存在"},
      {"a one-time code login",
       [](std::uint64_t login) {
         std::string code = sendCode(login);
         return [login, code] { return get("/api/login", {{"user", std::to_string(login)}, {"otp", code}}); };
       },
       404, "用户不存在"},
      {"a one-click login",
       [](std::uint64_t login) {
         mob_->answer(trov::fakes::FakeMobTech::Mode::Valid, std::to_string(login));
         return [] { return post("/api/login/mob", {{"token", "t"}, {"opToken", "o"}, {"operator", "CMCC"}}); };
       },
       404, "用户未注册"},
      {"a WeChat login",
       [](std::uint64_t login) {
         const std::string openid = fmt::format("wx-{}", login);
         bb::Database::get().pool().Exec("UPDATE client SET openid=? WHERE login=?", openid, login);
         wechat_->addUser("code-" + openid, {openid, "微信用户", ""});
         return [openid] { return get("/api/login/wx", {{"code", "code-" + openid}, {"appid", "wx-race"}}); };
       },
       424, "用户未注册"},
      {"a registration",
       [](std::uint64_t login) {
         std::string code = sendCode(login);
         return [login, code] { return get("/api/register", {{"mobile", std::to_string(login)}, {"otp", code}}); };
       },
       403, "用户无授权"},
      {"a registration binding WeChat",
       [](std::uint64_t login) {
         const std::string openid = fmt::format("wx-new-{}", login);
         wechat_->addUser("code-" + openid, {openid, "新微信用户", ""});
         Reply unbound = get("/api/login/wx", {{"code", "code-" + openid}, {"appid", "wx-race"}});
         EXPECT_EQ(unbound.code, 424) << unbound.body;
         const std::string handle = unbound.code == 424 ? std::string(unbound.data.at("oauth").as_string()) : "";
         std::string code = sendCode(login);
         return [login, code, handle] {
           return get("/api/register", {{"mobile", std::to_string(login)}, {"otp", code}, {"openid", handle}});
         };
       },
       403, "用户无授权", false, true},
      {"a renewal",
       [](std::uint64_t login) {
         const std::string token = trov_->signIn(login, kestlib::RoleAdmin.bits(), "赛跑");
         return [token] { return get("/api/token", {{"t", token}}); };
       },
       401, "无效的访问令牌", true},
  };
  const int statuses[] = {1, 2, 3, -1};
  constexpr int kRounds = 20;
  const int width = static_cast<int>(std::size(opens));
  SessionGate gate;
  std::uint64_t next = 13920000000;
  for (int r = 0; r < kRounds; ++r) {
    const bool openFirst = r % 2 == 0;
    const int status = statuses[(r / 2) % std::size(statuses)];
    const std::string where =
        fmt::format("round {} ({}, status {})", r, openFirst ? "open first" : "disable first", status);
    std::vector<std::uint64_t> logins;
    for (int i = 0; i < width; ++i) logins.push_back(++next);
    addAccounts(logins);
    std::vector<std::function<Reply()>> requests;
    for (int i = 0; i < width; ++i) requests.push_back(opens[i].prepare(logins[i]));
    auto disable = [&](int i) {
      return post("/api/cfg/cli",
                  {{"t", admin}, {"login", std::to_string(logins[i])}, {"status", std::to_string(status)}});
    };

    std::vector<Reply> opened, disabled;
    if (openFirst) {
      gate.close();
      Batch opening(width, [&](int i) { return requests[i](); });
      ASSERT_TRUE(eventually([&] { return SessionGate::waiting() == width; }))
          << where << ": the opens never reached the gate";
      Batch disabling(width, disable);
      // Each disable waits for the open that holds its account's row, or (not held) is done.
      EXPECT_TRUE(lockWaitsReach([&](std::int64_t waiting) { return waiting + disabling.answered() == width; }))
          << where;
      gate.open();
      opened = opening.replies();
      disabled = disabling.replies();
    } else {
      auto [holder, release] = rowkit::Begin(bb::Database::get().pool());
      std::vector<rowkit::Value> args(logins.begin(), logins.end());
      holder.Query("SELECT login FROM client WHERE login IN (" + rowkit::placeholderList(args.size()) + ") FOR UPDATE",
                   args);
      Batch disabling(width, disable);
      ASSERT_TRUE(lockWaitsReach([&](std::int64_t waiting) { return waiting == width; })) << where;
      Batch opening(width, [&](int i) { return requests[i](); });
      // Each open waits behind its disable, or (not held) is done.
      EXPECT_TRUE(lockWaitsReach([&](std::int64_t waiting) { return waiting == width + width - opening.answered(); }))
          << where;
      release();
      opened = opening.replies();
      disabled = disabling.replies();
    }

    const std::int64_t now = unixNow();
    for (int i = 0; i < width; ++i) {
      const Open& o = opens[i];
      const std::uint64_t login = logins[i];
      const std::string what = fmt::format("{}, {}", where, o.name);
      EXPECT_EQ(disabled[i].code, 200) << what << ": " << disabled[i].body;
      EXPECT_EQ(count("SELECT COUNT(*) FROM client WHERE login=? AND status=?", {login, status}), 1)
          << what << ": the account is not disabled";
      EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE login=? AND valid>?", {login, now}), 0)
          << what << ": a live session";
      if (openFirst) {
        ASSERT_EQ(opened[i].code, 200) << what << ": " << opened[i].body;
        const std::string token(opened[i].data.at("token").as_string());
        Reply auth = get("/api/auth", {{"t", token}});
        EXPECT_EQ(auth.code, 401) << what << ": " << auth.body;
        EXPECT_EQ(auth.mesg, "token expired") << what;
      } else {
        EXPECT_EQ(opened[i].code, o.refusedCode) << what << ": " << opened[i].body;
        EXPECT_EQ(opened[i].mesg, o.refusedMesg) << what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE login=?", {login}), o.renewal ? 1 : 0)
            << what << ": a session was written";
      }
      if (o.binding) {
        // Bound when the registration came first, unless the status (2 and up) unbinds it.
        EXPECT_EQ(count("SELECT COUNT(*) FROM client WHERE login=? AND openid IS NULL", {login}),
                  openFirst && status < 2 ? 0 : 1)
            << what;
      }
    }
    if (HasFatalFailure() || HasFailure()) return;
  }
}

}  // namespace
