// "/api/syscfg" on a loopback server: the scheduler's check and its filed token, the account
// and assignment feeds, and long polls that wait parked until an event, their time-out, a
// stop of the server or the client's hang-up.
#include "trov/feed_marks.h"
#include "trov/networks/feed.h"
#include "trov/networks/networks_test_support.h"
#include "trov/networks/sched_tokens.h"
#include "trov/store.h"

#include "rowkit/testing/test_db.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace trov_test {
namespace {

using namespace std::chrono_literals;
using trov::fakes::FakeScheduler;
using trov::fakes::Reply;

class SysCfg : public NetworkApis {
 protected:
  void SetUp() override {
    NetworkApis::SetUp();
    sched_ = std::make_unique<FakeScheduler>();
    sched_->writeRow(*trov::db);
    sched_->acceptToken("feed-token");
  }

  std::string target(const std::string& item, const std::string& query = "", const std::string& ident = "") const {
    return fmt::format("/api/syscfg/{}/{}?token=feed-token{}", ident.empty() ? sched_->ident() : ident, item, query);
  }
  // A poll that must not wait: refused by the client after `bound`.
  Envelope quick(const std::string& target, std::chrono::milliseconds bound = 10s) const {
    auto reply = platform::httpc::call("GET", server_->url(target), bound);
    Envelope e{reply.status, reply.headers, reply.body};
    try {
      bj::object parsed = bj::parse(reply.body).as_object();
      e.code = static_cast<int>(parsed.at("code").as_int64());
      e.data = parsed.at("data");
      e.mesg = std::string(parsed.at("mesg").as_string());
    } catch (const std::exception&) {
      // Not an envelope: the test looks at the status.
    }
    return e;
  }
  std::string chan(const std::string& item) const { return item + ":" + sched_->ident(); }
  // Waits (bounded) until `n` receivers listen on `channel`.
  static bool listening(const std::string& channel, std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (kestlib::EventBus().Receivers(channel) == n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  void grant(std::uint64_t login, const std::string& spec) {
    trov::db->Exec("INSERT INTO net_auth (ident,spec) VALUES (?,?)", identOf(login), spec);
  }
  void network(const std::string& name, int valid = 1, const std::string& ident = "") {
    trov::db->Exec("INSERT INTO net_assign (ident,name,valid,props) VALUES (?,?,?,'{\"netid\":\"1\"}')",
                   ident.empty() ? sched_->ident() : ident, name, valid);
  }

  std::unique_ptr<FakeScheduler> sched_;
};

TEST_F(SysCfg, TheCheckFilesTheTokenBeforeTheItem) {
  struct Case {
    const char* name;
    std::string target;
    int code;
    std::string mesg;
    bool filed;
  };
  const std::string unknown = "09000000000000000000000000000009";
  const Case cases[] = {
      {"unknown ident", fmt::format("/api/syscfg/{}/net_auth?token=feed-token", unknown), 403, "unknown identity: " + unknown, false},
      {"refused token", fmt::format("/api/syscfg/{}/net_auth?token=other", sched_->ident()), 401, "", false},
      {"empty item", fmt::format("/api/syscfg/{}?token=feed-token", sched_->ident()), 400, "未提供配置名称", true},
      {"unknown item", target("colors"), 400, "未知配置名称'colors'", true},
      {"new_device", target("new_device"), 200, "OK", true},
  };
  for (const auto& c : cases) {
    trov::schedulerTokens().Put(sched_->ident(), "stale");
    Envelope e = quick(c.target);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(e.mesg, c.mesg) << c.name;
    }
    EXPECT_EQ(trov::schedulerTokens().Get(sched_->ident()), c.filed ? "feed-token" : "stale") << c.name;
  }
  EXPECT_EQ(quick(target("new_device")).data, bj::array());
  // A client outside the allowed networks gets the plain 404.
  trov::cfg.cidrs = {};
  trov::cfg.cidrs.add(platform::net::Network::parse("10.0.0.0/8"));
  EXPECT_EQ(quick(target("net_auth")).status, 404);
}

TEST_F(SysCfg, AnUpperCaseIdentIsFiledAndServedUnderItsLowerCase) {
  network("A:x");
  std::string upper = sched_->ident();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Envelope e = quick(target("net_assign", "&wait=0", upper));
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.data.as_array().size(), 1u);
  EXPECT_EQ(trov::schedulerTokens().Get(sched_->ident()), "feed-token");
  EXPECT_TRUE(trov::schedulerLastSeen().Seen(sched_->ident()).has_value());
}

TEST_F(SysCfg, AccountsSplitIntoActiveAndRemoved) {
  FakeScheduler empty;  // a scheduler without live networks
  empty.writeRow(*trov::db);
  empty.acceptToken("feed-token");
  Envelope none = quick(target("net_auth", "&updated=0&wait=0"));
  EXPECT_EQ(none.data, bj::parse(R"({"active":null,"remove":null,"updated":0})"));

  network("A:one");
  network("A:two");
  network("A:gone", 0);
  network("A:elsewhere", 1, "0a00000000000000000000000000000a");
  signIn(1, kestlib::RoleCustomer);
  grant(1, "%");
  signIn(2, kestlib::RoleCustomer);
  grant(2, "A:one");
  grant(2, "A:two");
  signIn(3, kestlib::RoleCustomer, 1);  // disabled
  grant(3, "A:one");
  signIn(4, kestlib::RoleCustomer);  // no grants
  signIn(5, kestlib::RoleCustomer);
  grant(5, "A:elsewhere");
  grant(5, "A:gone");
  signIn(6, kestlib::RoleCustomer);
  grant(6, "a:one");  // letter case counts
  // The newest change, and all of them in the past: a stamp after the read's own time waits.
  trov::db->Exec("UPDATE client SET updated='2020-01-01 00:00:00'");
  trov::db->Exec("UPDATE client SET updated='2021-01-02 03:04:05.678' WHERE login=2");

  Envelope e = quick(target("net_auth", "&updated=0&wait=0"));
  ASSERT_EQ(e.code, 200) << e.body;
  std::map<std::string, std::set<std::string>> active;
  for (const auto& user : e.data.as_object().at("active").as_array()) {
    std::set<std::string> specs;
    for (const auto& spec : user.as_object().at("specs").as_array()) specs.insert(std::string(spec.as_string()));
    active[std::string(user.as_object().at("ident").as_string())] = specs;
    EXPECT_EQ(user.as_object().size(), 5u);
  }
  EXPECT_EQ(active, (std::map<std::string, std::set<std::string>>{{identOf(1), {"%"}}, {identOf(2), {"A:one", "A:two"}}}));
  std::set<std::string> removed;
  for (const auto& ident : e.data.as_object().at("remove").as_array()) removed.insert(std::string(ident.as_string()));
  EXPECT_EQ(removed, (std::set<std::string>{identOf(3), identOf(4), identOf(5), identOf(6)}));
  auto newest = rowkit::FetchRows(trov::db->Query("SELECT updated FROM client WHERE login=2")).at(0).Time("updated");
  EXPECT_EQ(e.data.as_object().at("updated"), kestlib::unixMillis(newest));
  for (const auto& user : e.data.as_object().at("active").as_array()) {
    if (user.as_object().at("ident") == bj::value(identOf(2))) {
      EXPECT_EQ(user.as_object().at("login"), "2");
    }
  }

  // The scheduler without live networks: even "%" matches nothing.
  Envelope other = quick(fmt::format("/api/syscfg/{}/net_auth?token=feed-token&wait=0", empty.ident()));
  EXPECT_EQ(other.data.as_object().at("active"), nullptr);
  EXPECT_EQ(other.data.as_object().at("remove").as_array().size(), 6u);
  // Nothing changed since the newest mark: an empty answer at once under wait 0.
  Envelope later = quick(target("net_auth", fmt::format("&updated={}&wait=0", kestlib::unixMillis(newest))));
  EXPECT_EQ(later.data, bj::parse(R"({"active":null,"remove":null,"updated":0})"));
}

TEST_F(SysCfg, AssignmentsSinceTheMarkIncludeDeletedOnes) {
  network("A:live");
  network("A:deleted", 0);
  Envelope e = quick(target("net_assign", "&updated=0"));
  ASSERT_EQ(e.code, 200) << e.body;
  std::map<std::string, std::string> valid;
  for (const auto& spec : e.data.as_array()) {
    valid[std::string(spec.as_object().at("name").as_string())] = std::string(spec.as_object().at("valid").as_string());
    EXPECT_EQ(spec.as_object().at("netid"), "1");
    EXPECT_EQ(spec.as_object().at("ident"), bj::value(sched_->ident()));
  }
  EXPECT_EQ(valid, (std::map<std::string, std::string>{{"A:deleted", "0"}, {"A:live", "1"}}));
}

TEST_F(SysCfg, APollHeldBackByAWriteUnderWayStaysParkedUntilItEndsOrItsWaitRunsOut) {
  network("A:old");
  signIn(1, kestlib::RoleCustomer);
  trov::db->Exec("UPDATE client SET updated=NOW(3) - INTERVAL 1 DAY");
  auto holds = [](const bj::value& list, const bj::value& wanted) {
    return list.is_array() && std::ranges::find(list.as_array(), wanted) != list.as_array().end();
  };
  struct Case {
    const char* item;
    std::function<std::int64_t(const bj::value&)> mark;  // the newest mark of a reply
    std::function<void()> change;                        // committed while the write is under way
    std::function<bool(const bj::value&)> sent;          // whether a reply carries the change
    bj::value idle;                                      // the reply of a wait that ran out
  };
  const Case cases[] = {
      {"net_assign",
       [](const bj::value& data) {
         std::int64_t mark = 0;
         for (const auto& spec : data.as_array()) {
           mark = std::max<std::int64_t>(mark, std::stoll(std::string(spec.at("updated").as_string())));
         }
         return mark;
       },
       [&] { network("A:new"); },
       [&](const bj::value& data) {
         bj::array names;
         for (const auto& spec : data.as_array()) names.push_back(spec.at("name"));
         return holds(names, bj::value("A:new"));
       },
       bj::array()},
      {"net_auth", [](const bj::value& data) { return data.at("updated").as_int64(); },
       [] { trov::db->Exec("UPDATE client SET name='新名' WHERE login=1"); },
       [&](const bj::value& data) { return data.is_object() && holds(data.at("remove"), bj::value(identOf(1))); },
       bj::object()},
  };
  for (const auto& c : cases) {
    Envelope first = quick(target(c.item, "&updated=0&wait=0"));
    ASSERT_EQ(first.code, 200) << c.item << ": " << first.body;
    const std::string mark = "&updated=" + std::to_string(c.mark(first.data));
    // A write under way may still commit a stamp as old as the newest read: the change stamped
    // after it is held back until the write has ended.
    auto write = std::make_unique<trov::FeedWrite>();
    c.change();
    Envelope now = quick(target(c.item, "&wait=0" + mark));
    EXPECT_EQ(now.code, 200) << c.item;
    EXPECT_FALSE(c.sent(now.data)) << c.item << ": sent past a write under way: " << now.body;

    // Held back for the whole of its wait: the reply of a wait that ran out, once it has.
    auto start = std::chrono::steady_clock::now();
    Envelope out = quick(target(c.item, "&wait=1" + mark));
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 1000) << c.item << ": answered before its wait ran out";
    EXPECT_EQ(out.data, c.idle) << c.item;

    // Held back until the write ends during its wait: parked until then, also past an event,
    // then sent the change.
    auto poll = std::async(std::launch::async, [&] { return quick(target(c.item, "&wait=50" + mark), 40s); });
    EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout) << c.item << ": answered during the write";
    // An event wakes it to a read that finds the change still held back: it stays parked.
    EXPECT_TRUE(listening(chan(c.item), 1)) << c.item;
    kestlib::Publish({.Chan = chan(c.item), .Time = std::chrono::system_clock::now()});
    EXPECT_TRUE(listening(chan(c.item), 0)) << c.item;
    EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout) << c.item << ": an event answered it early";
    write.reset();
    ASSERT_EQ(poll.wait_for(20s), std::future_status::ready) << c.item;
    Envelope later = poll.get();
    EXPECT_TRUE(c.sent(later.data)) << c.item << ": " << later.body;
    EXPECT_TRUE(listening(chan(c.item), 0)) << c.item;
  }
}

// A write that waits for a connection of the pool has sent none of its statements: it holds no
// poll back. The pool has one connection here, which a poll's read holds (stalled on a table
// lock) while a type-B network write arrives and waits for it; the write, once it has the
// connection, waits on its scheduler's row, which the test holds, before it stamps.
TEST_F(SysCfg, AWriteWaitingForAPoolConnectionHoldsNoPollBack) {
  const std::string schedulerB = "01000000000000000000000000000001";
  trov::db->Exec("INSERT INTO scheduler (ident,type,status,host,http_port) VALUES (?,'B',0,'127.0.0.1',1)", schedulerB);
  const std::string t = signIn(13800000001, kestlib::RoleCustomer);
  ASSERT_EQ(call("GET", "/api/cfg/net?type=B&t=" + t).code, 200);  // the session is cached: no read before the write
  network("A:old");
  Envelope first = quick(target("net_assign", "&updated=0&wait=0"));
  ASSERT_EQ(first.data.as_array().size(), 1u) << first.body;
  const std::string mark(first.data.as_array()[0].at("updated").as_string());
  std::this_thread::sleep_for(5ms);
  network("A:new");  // committed, stamped after the newest read

  // Declared first, so that on every way out the locks go and the pool's limits come back
  // before the requests are waited for.
  std::future<Envelope> poll;
  std::future<Envelope> write;
  struct Restore {
    ~Restore() {
      trov::db->SetMaxOpenConns(trov::kMaxOpenConns);
      trov::db->SetMaxIdleConns(trov::kMaxIdleConns);
    }
  } restore;
  rowkit::Pool& own = rowkit::testing::database().pool();  // sessions beside the service's pool
  auto rowLock = rowkit::Begin(own);
  rowLock.tx.QueryRow("SELECT ident FROM scheduler WHERE ident=? FOR UPDATE", schedulerB);
  std::optional<rowkit::Transaction> tableLock(rowkit::Begin(own));
  auto unlockTables = [&] {
    if (!tableLock) return;
    tableLock->tx.Exec("UNLOCK TABLES");
    tableLock.reset();
  };
  struct Unlock {
    std::function<void()> unlock;
    ~Unlock() { unlock(); }
  } unlock{unlockTables};
  tableLock->tx.Exec("LOCK TABLES net_assign WRITE");
  trov::db->SetMaxOpenConns(1);
  auto waiting = [&](const std::string& where) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::int64_t n = 0;
      rowkit::Scan(
          own.QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB=DATABASE() AND " + where), n);
      if (n > 0) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };

  poll = std::async(std::launch::async, [&] { return quick(target("net_assign", "&wait=20&updated=" + mark), 40s); });
  ASSERT_TRUE(waiting("STATE LIKE 'Waiting for table%' AND INFO LIKE '%feed_now%'")) << "the poll's read never waited";
  const std::int64_t waits = trov::db->Stats().waitCount;
  write = std::async(std::launch::async, [&] {
    return call("POST", "/api/cfg/net", form({{"t", t}, {"name", "B:"}, {"title", "新网络"}}));
  });
  bool queued = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !queued && std::chrono::steady_clock::now() < until;) {
    queued = trov::db->Stats().waitCount > waits;
    if (!queued) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(queued) << "the write never waited for the pool";
  unlockTables();

  // The poll answers with the committed change while the write still waits on its scheduler.
  EXPECT_EQ(poll.wait_for(10s), std::future_status::ready) << "the poll was held back by a write that had not begun";
  EXPECT_EQ(write.wait_for(0s), std::future_status::timeout) << "the write did not wait on its scheduler's row";
  rowLock.finish();
  EXPECT_EQ(write.get().code, 200);
  Envelope e = poll.get();
  ASSERT_EQ(e.code, 200) << e.body;
  ASSERT_EQ(e.data.as_array().size(), 1u) << e.body;
  EXPECT_EQ(e.data.as_array()[0].at("name"), "A:new");
}

TEST_F(SysCfg, WaitsThatAnswerAtOnce) {
  // Nothing new: -1, 0 and a text that is no integer answer at once with the empty list.
  for (const char* wait : {"-1", "0", "x"}) {
    Envelope e = quick(target("net_assign", fmt::format("&updated=0&wait={}", wait)));
    EXPECT_EQ(e.code, 200) << wait;
    EXPECT_EQ(e.data, bj::array()) << wait;
  }
  EXPECT_EQ(kestlib::EventBus().Receivers(chan("net_assign")), 0u);
}

TEST_F(SysCfg, ADeletionWakesTheAssignmentPoll) {
  auto poll = std::async(std::launch::async, [&] { return quick(target("net_assign", "&updated=0&wait=50"), 40s); });
  ASSERT_TRUE(listening(chan("net_assign"), 1));
  // The deletion changes the row, then its event wakes the poll, which reads it again.
  network("A:x", 0);
  kestlib::Publish({.Chan = chan("net_assign"), .Time = std::chrono::system_clock::now()});
  ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
  Envelope e = poll.get();
  EXPECT_EQ(e.code, 200) << e.body;
  ASSERT_EQ(e.data.as_array().size(), 1u);
  EXPECT_EQ(e.data.as_array()[0].at("valid"), "0");
  EXPECT_TRUE(listening(chan("net_assign"), 0));
}

TEST_F(SysCfg, WaitsRunOutWithTheirEmptyAnswers) {
  Envelope assign = quick(target("net_assign", "&updated=0&wait=1"));
  EXPECT_EQ(assign.code, 200);
  EXPECT_EQ(assign.data, bj::array());
  // An account's change publishes under the account's ident: the poll still runs out with {}.
  auto auth = std::async(std::launch::async, [&] { return quick(target("net_auth", "&updated=0&wait=1")); });
  ASSERT_TRUE(listening(chan("net_auth"), 1));
  kestlib::Publish({.Chan = "net_auth:" + identOf(7), .Time = std::chrono::system_clock::now()});
  Envelope e = auth.get();
  EXPECT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.data, bj::object());
  EXPECT_EQ(e.mesg, "OK");
  EXPECT_TRUE(listening(chan("net_auth"), 0));
}

TEST_F(SysCfg, AClientThatHangsUpLeavesNoReceiver) {
  EXPECT_THROW(platform::httpc::call("GET", server_->url(target("net_assign", "&updated=0&wait=50")), 300ms),
               std::exception);
  EXPECT_TRUE(listening(chan("net_assign"), 0)) << "the hang-up left its receiver on the bus";
}

TEST_F(SysCfg, AStopAnswersEveryWaitingPollWithItsTimeOutReply) {
  // The service's own stop: a shutdown with a grace for the requests under way.
  platform::httpd::Router router;
  trov::initApiSysCfg({&router});
  platform::httpd::ServerOptions options;
  options.errorLog = [](const std::string&) {};
  platform::httpd::Server local(router, options);
  local.listen(0, "127.0.0.1");
  local.start();
  auto poll = [&](const std::string& item) {
    std::string url = fmt::format("http://127.0.0.1:{}{}", local.port(), target(item, "&updated=0&wait=50"));
    return std::async(std::launch::async, [url] { return bj::parse(platform::httpc::call("GET", url, 40s).body); });
  };
  auto assign = poll("net_assign");
  auto auth = poll("net_auth");
  ASSERT_TRUE(listening(chan("net_assign"), 1));
  ASSERT_TRUE(listening(chan("net_auth"), 1));
  EXPECT_TRUE(local.shutdown(20s));
  EXPECT_EQ(assign.get(), bj::parse(R"({"code":200,"data":[],"mesg":"OK"})"));
  EXPECT_EQ(auth.get(), bj::parse(R"({"code":200,"data":{},"mesg":"OK"})"));
  EXPECT_TRUE(listening(chan("net_assign"), 0));
  EXPECT_TRUE(listening(chan("net_auth"), 0));
}

}  // namespace
}  // namespace trov_test
