// The network registry and the schedulers' feed on the real binary: a cover placed from the
// upload store and served under "/dl/", a scheduler's poll filing its token so that a deletion
// can ask it for nodes, the deletion waking that scheduler's waiting poll, and type-A writes to
// a scheduler that never answers, which hold only their turns' share of the database pool.
#include "tests/fakes/scheduler.h"
#include "tests/harness/probes.h"
#include "tests/harness/trov_process.h"

#include "kestlib/conf.h"
#include "kestlib/role.h"
#include "platform/httpc/url.h"
#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace bb = trov::blackbox;
namespace bj = boost::json;
using namespace std::chrono_literals;

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += (out.empty() ? "" : "&") + platform::httpc::escape(name) + "=" + platform::httpc::escape(value);
  }
  return out;
}

bj::object envelope(const platform::httpc::Response& reply) {
  try {
    return bj::parse(reply.body).as_object();
  } catch (const std::exception&) {
    ADD_FAILURE() << "not an envelope: " << reply.body;
    return {};
  }
}

TEST(NetworkRegistry, CoverDeletionAndTheWokenPoll) {
  bb::TrovProcess trov;
  ASSERT_TRUE(trov.ready());
  auto& db = bb::Database::get().pool();
  trov::fakes::FakeScheduler sched({.type = "B"});
  sched.writeRow(db);
  sched.acceptToken("feed-token");
  const std::string customer = trov.signIn(13900000011, kestlib::RoleCustomer.bits(), "客户");
  platform::httpc::Headers formType;
  formType.add("Content-Type", "application/x-www-form-urlencoded");

  // A cover from a file put into the store's root, served under /dl/.
  std::ofstream(trov.store() / "upload.jpg") << "cover bytes";
  bj::object made = envelope(trov.call(
      "POST", "/api/cfg/net", form({{"t", customer}, {"name", "B:"}, {"title", "家"}, {"prop", "image:upload.jpg"}}),
      formType));
  ASSERT_EQ(made.at("code"), 200) << bj::serialize(made);
  EXPECT_EQ(made.at("mesg"), bj::value(fmt::format("成功创建或更新网络B:100001（调度服务{}）", sched.ident())));
  auto served = trov.get("/dl/res/B:100001/cover.jpg");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "cover bytes");

  // The scheduler has not polled yet: the deletion cannot ask it for nodes.
  auto del = [&] {
    return envelope(trov.call("DELETE", "/api/cfg/net?" + form({{"t", customer}, {"name", "B:100001"}, {"ident", sched.ident()}})));
  };
  EXPECT_EQ(del().at("code"), 412);

  // Its poll from the current mark waits; the deletion wakes it with the deleted network.
  auto mark = kestlib::unixMillis(
      rowkit::FetchRows(db.Query("SELECT updated FROM net_assign WHERE name='B:100001'")).at(0).Time("updated"));
  auto poll = std::async(std::launch::async, [&] {
    return envelope(trov.call("GET", fmt::format("/api/syscfg/{}/net_assign?token=feed-token&updated={}&wait=50",
                                                 sched.ident(), mark),
                              {}, {}, 60s));
  });
  // The poll's check files the token; each deletion publishes, so one reaches the waiting poll
  // however the two interleave.
  bool deleted = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       poll.wait_for(200ms) != std::future_status::ready && std::chrono::steady_clock::now() < until;) {
    bj::object answer = del();
    if (answer.at("code") == 200) deleted = true;
  }
  ASSERT_EQ(poll.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(deleted);
  bj::object woken = poll.get();
  EXPECT_EQ(woken.at("code"), 200) << bj::serialize(woken);
  ASSERT_TRUE(woken.at("data").is_array()) << bj::serialize(woken);
  ASSERT_EQ(woken.at("data").as_array().size(), 1u);
  EXPECT_EQ(woken.at("data").as_array()[0].as_object().at("valid"), "0");
  EXPECT_EQ(trov.get("/dl/res/B:100001/cover.jpg").status, 404);
  EXPECT_EQ(trov.stop(), 0);
}

// The pool's connections, and the peer turns: a quarter of them.
constexpr int kPoolConns = 32;
constexpr int kTurns = kPoolConns / 4;
// How long a type-A write may wait on its scheduler inside its transaction.
constexpr auto kDeadline = 9s;

// The envelope's code and message, or -1 and what went wrong, with when the answer came.
struct Answer {
  int code = -1;
  std::string mesg;
  std::chrono::steady_clock::time_point at;
};

Answer ask(const bb::TrovProcess& trov, const std::string& method, const std::string& target, const std::string& body,
           const platform::httpc::Headers& headers = {}) {
  Answer a;
  try {
    platform::httpc::Response reply = trov.call(method, target, body, headers, 120s);
    bj::object e = bj::parse(reply.body).as_object();
    a.code = static_cast<int>(e.at("code").as_int64());
    a.mesg = std::string(e.at("mesg").as_string());
  } catch (const std::exception& e) {
    a.mesg = e.what();
  }
  a.at = std::chrono::steady_clock::now();
  return a;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The service with an administrator whose password login is `password`, and a type-A scheduler
// that logs the administrator's token in.
struct TypeAService {
  TypeAService(std::uint64_t staff, const std::string& password) {
    if (!trov.ready()) return;
    t = trov.signIn(staff, kestlib::RoleAdmin.bits());
    bb::setPassword(bb::Database::get().pool(), staff, password);
    sched.writeRow(bb::Database::get().pool());
    sched.setLoginToken(t, "sched-token");
  }
  bb::TrovProcess trov;
  std::string t;  // the administrator's token
  trov::fakes::FakeScheduler sched;
};

TEST(NetworkRegistry, TypeAWritesToAHungSchedulerLeaveThePoolToOthers) {
  constexpr int kWrites = 5 * kTurns;
  constexpr std::uint64_t kStaff = 13900000021;
  constexpr const char* kPassword = "Hung-Secret-7";
  TypeAService service(kStaff, kPassword);
  bb::TrovProcess& trov = service.trov;
  ASSERT_TRUE(trov.ready());
  auto& db = bb::Database::get().pool();
  const std::string& t = service.t;

  // The scheduler takes the login and never answers the network: each write waits on it with
  // its transaction open until its deadline.
  trov::fakes::FakeScheduler& sched = service.sched;
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> reached;  // network name -> when
  sched.route("/api/network", [&](const trov::fakes::Recorded& request) {
    std::lock_guard lock(mutex);
    reached.emplace(request.field("name"), std::chrono::steady_clock::now());
    return trov::fakes::Reply::never();
  });
  auto reachedNow = [&] {
    std::lock_guard lock(mutex);
    return reached.size();
  };

  platform::httpc::Headers formType;
  formType.add("Content-Type", "application/x-www-form-urlencoded");
  std::vector<std::future<Answer>> writes;
  for (int i = 0; i < kWrites; ++i) {
    const std::string body = form({{"t", t}, {"name", fmt::format("A:hang{}", i)}, {"ident", sched.ident()}, {"title", "T"}});
    writes.push_back(std::async(std::launch::async, [&, body] { return ask(trov, "POST", "/api/cfg/net", body, formType); }));
  }
  // Every write has arrived, and the turns' worth of them wait on the scheduler.
  const auto arrived = [&] {
    const std::string log = trov.log();
    std::size_t n = 0;
    for (std::size_t at = log.find("> POST /api/cfg/net"); at != std::string::npos; at = log.find("> POST /api/cfg/net", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 400 && (arrived() < writes.size() || reachedNow() < kTurns); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(arrived(), writes.size());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reachedNow(), static_cast<std::size_t>(kTurns)) << "writes waiting on the scheduler at once";

  // A password login and a list that needs only the database answer at once, while the first
  // writes still wait on the scheduler.
  const bb::Probe probes[] = {bb::passwordLogin(kStaff, kPassword), {"network list", "GET", "/api/cfg/net?t=" + t}};
  for (const auto& p : probes) {
    bb::Probed a = bb::probe(trov, p, 10s);
    EXPECT_EQ(a.code, 200) << p.name << ": " << a.mesg;
    EXPECT_LT(a.took, 1s) << p.name << " took " << seconds(a.took) << " s";
  }
  EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](auto& w) { return w.wait_for(0s) == std::future_status::ready; }), 0)
      << "a write answered before the probes were done";

  // Every write reaches the scheduler once a turn is its own, waits its deadline from there and
  // answers with the deadline's error; a turn comes free only when a write ends.
  std::vector<Answer> answers;
  for (auto& w : writes) answers.push_back(w.get());
  std::vector<std::chrono::steady_clock::time_point> times;
  for (int i = 0; i < kWrites; ++i) {
    const std::string name = fmt::format("A:hang{}", i);
    const Answer& a = answers[i];
    EXPECT_EQ(a.code, 500) << name << ": " << a.mesg;
    EXPECT_NE(a.mesg.find("timed out"), std::string::npos) << name << ": " << a.mesg;
    std::lock_guard lock(mutex);
    auto at = reached.find(name);
    if (at == reached.end()) {
      ADD_FAILURE() << name << " never reached the scheduler";
      continue;
    }
    times.push_back(at->second);
    EXPECT_GT(a.at - at->second, kDeadline - 500ms) << name << " waited " << seconds(a.at - at->second) << " s";
    EXPECT_LT(a.at - at->second, kDeadline + 2s) << name << " waited " << seconds(a.at - at->second) << " s";
  }
  std::sort(times.begin(), times.end());
  for (std::size_t k = kTurns; k < times.size(); ++k) {
    EXPECT_GT(times[k] - times[k - kTurns], kDeadline - 500ms)
        << "the write reaching the scheduler " << k + 1 << ". came " << seconds(times[k] - times[k - kTurns])
        << " s after the " << k + 1 - kTurns << ".: more than " << kTurns << " waited on it at once";
  }
  std::int64_t stored = -1;
  rowkit::Scan(db.QueryRow("SELECT COUNT(*) FROM net_assign WHERE name LIKE 'A:hang%'"), stored);
  EXPECT_EQ(stored, 0);
  EXPECT_EQ(trov.stop(), 0);
}

// Writers of the rows that a type-A write holds while it waits on its scheduler: changes and a
// delete of the scheduler's row wait for it holding no connection, so that no transaction waits
// on a lock and a login and a list answer meanwhile; a status report of another network of that
// scheduler and a new type-B network answer at once. Once the scheduler answers, the write
// commits, and each writer completes as it would after it: the changes are stored, and the
// delete finds the network.
TEST(NetworkRegistry, WritersOfTheRowsOfAWriteWaitingOnItsSchedulerWaitHoldingNoConnection) {
  constexpr int kChanges = 40;  // more than the pool's connections beside the write's
  constexpr std::uint64_t kStaff = 13900000031;
  constexpr const char* kPassword = "Held-Secret-3";
  TypeAService service(kStaff, kPassword);
  bb::TrovProcess& trov = service.trov;
  ASSERT_TRUE(trov.ready());
  auto& db = bb::Database::get().pool();
  const std::string& t = service.t;

  // The scheduler holds its answer to the network until the test lets it go.
  trov::fakes::FakeScheduler& sched = service.sched;
  sched.acceptToken("report-token");
  db.Exec("INSERT INTO net_assign (ident,name,props) VALUES (?,'A:live','{\"netid\":\"5\"}')", sched.ident());
  // A type-B scheduler, on which a customer's network is placed meanwhile.
  trov::fakes::FakeScheduler schedB({.type = "B"});
  schedB.writeRow(db);
  const std::string customer = trov.signIn(13900000032, kestlib::RoleCustomer.bits(), "客户");
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> reached = false;
  sched.route("/api/network", [&, answered](const trov::fakes::Recorded& request) {
    reached = true;
    answered.wait_for(60s);
    return trov::fakes::Reply::envelope(
        200, bj::object{{"name", request.field("name")}, {"title", request.field("title")}, {"valid", 1}}, "OK");
  });
  // However the test ends, the scheduler answers before the requests are waited for.
  std::future<Answer> write, removal;
  std::vector<std::future<Answer>> changes;
  struct Answering {
    std::promise<void>& answer;
    bool done = false;
    void operator()() {
      if (!done) answer.set_value();
      done = true;
    }
    ~Answering() { (*this)(); }
  } letGo{answer};

  platform::httpc::Headers formType;
  formType.add("Content-Type", "application/x-www-form-urlencoded");
  const std::string ident = sched.ident();
  write = std::async(std::launch::async, [&] {
    return ask(trov, "POST", "/api/cfg/net", form({{"t", t}, {"name", "A:held"}, {"ident", ident}, {"title", "T"}}), formType);
  });
  for (int i = 0; i < 400 && !reached; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(reached) << "the write never reached the scheduler";
  const auto writeReached = std::chrono::steady_clock::now();

  for (int i = 0; i < kChanges; ++i) {
    const std::string body = form({{"t", t}, {"ident", ident}, {"tcp_port", std::to_string(7000 + i)}});
    changes.push_back(std::async(std::launch::async, [&, body] { return ask(trov, "POST", "/api/cfg/svr", body, formType); }));
  }
  removal = std::async(std::launch::async, [&] {
    return ask(trov, "DELETE", "/api/cfg/svr?" + form({{"t", t}, {"ident", ident}}), "");
  });
  const auto arrived = [&](const std::string& mark) {
    const std::string log = trov.log();
    std::size_t n = 0;
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 400 && (arrived("> POST /api/cfg/svr") < kChanges || arrived("> DELETE /api/cfg/svr") < 1); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(arrived("> POST /api/cfg/svr"), static_cast<std::size_t>(kChanges));
  ASSERT_EQ(arrived("> DELETE /api/cfg/svr"), 1u);
  // Long enough for each writer to reach the row's lock, were it not waiting for the write.
  std::this_thread::sleep_for(300ms);
  std::int64_t lockWaits = -1;
  rowkit::Scan(db.QueryRow("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state='LOCK WAIT'"), lockWaits);
  EXPECT_EQ(lockWaits, 0) << "writers of the scheduler's row wait on its lock with their connections";

  const bb::Probe probes[] = {
      bb::passwordLogin(kStaff, kPassword),
      {"network list", "GET", "/api/cfg/net?t=" + t},
      {"status report", "GET",
       fmt::format("/api/report/{}?token=report-token&net=A:live&key=net_stat&val=online:1", ident)},
      {"type-B network", "POST", "/api/cfg/net", form({{"t", customer}, {"name", "B:"}, {"title", "家"}}), formType},
  };
  for (const auto& p : probes) {
    bb::Probed a = bb::probe(trov, p, 5s);
    EXPECT_EQ(a.code, 200) << p.name << ": " << a.mesg;
    EXPECT_LT(a.took, 2s) << p.name << " took " << seconds(a.took) << " s";
  }
  const auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  EXPECT_FALSE(ready(write)) << "the write answered before its scheduler did";
  EXPECT_EQ(std::count_if(changes.begin(), changes.end(), ready), 0) << "a change answered while the write held its row";
  EXPECT_FALSE(ready(removal)) << "the delete answered while the write held its row";
  // The write's deadline runs from its turn: it must still be waiting when it is let go.
  EXPECT_LT(std::chrono::steady_clock::now() - writeReached, kDeadline - 1s) << "the checks outlasted the write's deadline";

  letGo();
  const Answer written = write.get();
  EXPECT_EQ(written.code, 200) << written.mesg;
  EXPECT_EQ(written.mesg, fmt::format("成功创建或更新网络A:held（调度服务{}）", ident));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Answer a = changes[i].get();
    EXPECT_EQ(a.code, 200) << "change #" << i + 1 << ": " << a.mesg;
    EXPECT_EQ(a.mesg, fmt::format("通信标识'{}'已更新", ident)) << "change #" << i + 1;
  }
  const Answer removed = removal.get();
  EXPECT_EQ(removed.code, 423) << removed.mesg;
  EXPECT_EQ(removed.mesg, fmt::format("账户{}下有网络，不能删除", ident));
  std::int64_t stored = -1;
  rowkit::Scan(db.QueryRow("SELECT COUNT(*) FROM net_assign WHERE name='A:held' AND ident=?", ident), stored);
  EXPECT_EQ(stored, 1);
  std::string props;
  rowkit::Scan(db.QueryRow("SELECT props FROM net_assign WHERE name='A:live'"), props);
  EXPECT_NE(props.find("\"online\""), std::string::npos) << props;
  EXPECT_EQ(trov.stop(), 0);
}

}  // namespace
