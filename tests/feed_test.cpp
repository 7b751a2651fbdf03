// The configuration feed against writers at once, on the real binary: a scheduler follows its
// marks with "wait=0" polls in a loop while waves of status reports, and of account writes, run
// at once. In each wave one write is held between its stamp and its commit (a trigger of the
// test's database waits on a lock the test holds) until the rest of the wave has committed and
// been polled past it. Every round must end with the last value of every row sent. A long poll
// held back by such a write stays parked and is answered once, when the write has committed.
#include "tests/fakes/scheduler.h"
#include "tests/harness/trov_process.h"

#include "kestlib/role.h"
#include "platform/httpc/url.h"
#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <charconv>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace {

namespace bb = trov::blackbox;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr int kRounds = 6;

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += (out.empty() ? "" : "&") + platform::httpc::escape(name) + "=" + platform::httpc::escape(value);
  }
  return out;
}

int code(const platform::httpc::Response& reply) {
  try {
    return static_cast<int>(bj::parse(reply.body).at("code").to_number<std::int64_t>());
  } catch (const std::exception&) {
    return -1;
  }
}

std::int64_t number(const bj::value& v) {
  if (!v.is_string()) return v.to_number<std::int64_t>();
  std::int64_t n = 0;
  std::from_chars(v.get_string().data(), v.get_string().data() + v.get_string().size(), n);
  return n;
}

// Holds chosen writes between their stamp and their commit. A BEFORE UPDATE trigger of `table`
// runs after the statement took its time (the NOW(3) and ON UPDATE value it stamps with); for a
// row that `condition` picks by the held key in `feed_hold` it waits on the user lock
// "feed_hold", which the test takes on a connection of its own.
class HeldWrites {
 public:
  // `condition`: SQL over NEW and the row h of feed_hold (h.k the key, h.v a value).
  HeldWrites(rowkit::Pool& db, const std::string& table, const std::string& condition) : db_(db), table_(table) {
    db_.Exec("CREATE TABLE IF NOT EXISTS feed_hold (k varchar(64) PRIMARY KEY, v varchar(64) NOT NULL DEFAULT '')");
    db_.Exec("DELETE FROM feed_hold");
    db_.Exec(fmt::format("DROP TRIGGER IF EXISTS feed_hold_{}", table));
    db_.Exec(fmt::format(
        "CREATE TRIGGER feed_hold_{0} BEFORE UPDATE ON {0} FOR EACH ROW BEGIN "
        "IF EXISTS (SELECT 1 FROM feed_hold h WHERE {1}) THEN "
        "DO GET_LOCK('feed_hold',30); DO RELEASE_LOCK('feed_hold'); END IF; END",
        table, condition));
  }
  ~HeldWrites() {
    release();
    db_.Exec(fmt::format("DROP TRIGGER IF EXISTS feed_hold_{}", table_));
    db_.Exec("DELETE FROM feed_hold");
  }

  // The next writes that the condition picks for `key` (and `value`) wait until release().
  void hold(const std::string& key, const std::string& value = "") {
    locker_.emplace(rowkit::Begin(db_));
    std::int64_t taken = 0;
    rowkit::Scan(locker_->tx.QueryRow("SELECT GET_LOCK('feed_hold',10)"), taken);
    ASSERT_EQ(taken, 1);
    db_.Exec("INSERT INTO feed_hold (k,v) VALUES (?,?)", key, value);
  }
  // Whether a held write waits on the lock now, within a bound.
  bool waiting() {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::int64_t n = 0;
      rowkit::Scan(db_.QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE='User lock' "
                                "AND INFO LIKE '%feed_hold%'"),
                   n);
      if (n > 0) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Lets the held write go on.
  void release() {
    if (!locker_) return;
    locker_->tx.Exec("DO RELEASE_LOCK('feed_hold')");
    locker_->finish();
    locker_.reset();
  }
  // No write of `key` is held any more (call once the held write has ended).
  void forget(const std::string& key) { db_.Exec("DELETE FROM feed_hold WHERE k=?", key); }

 private:
  rowkit::Pool& db_;
  std::string table_;
  std::optional<rowkit::Transaction> locker_;  // the connection that holds the lock
};

// A scheduler that polls one item of the feed with "wait=0" in a loop on a thread of its own,
// following the marks it receives, and keeps what it was sent.
class Poller {
 public:
  using Take = std::function<void(const bj::value& data, std::int64_t& mark)>;
  Poller(const bb::TrovProcess& trov, std::string target, Take take)
      : trov_(trov), target_(std::move(target)), take_(std::move(take)), thread_([this] { run(); }) {}
  ~Poller() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t polls() const { return polls_; }
  // Waits (bounded) until `n` more polls have ended.
  bool pollsPast(std::uint64_t n) {
    const std::uint64_t from = polls_;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (polls_ >= from + n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Waits (bounded) until `done` holds under the poller's lock; gives its last answer.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    for (auto end = std::chrono::steady_clock::now() + bound;; std::this_thread::sleep_for(2ms)) {
      {
        std::lock_guard lock(mutex_);
        if (done()) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
    }
  }
  std::mutex& mutex() { return mutex_; }
  int failures() const { return failures_; }

 private:
  void run() {
    std::int64_t mark = 0;
    while (!stop_) {
      auto reply = trov_.get(fmt::format("{}&updated={}&wait=0", target_, mark));
      if (code(reply) == 200) {
        std::lock_guard lock(mutex_);
        take_(bj::parse(reply.body).at("data"), mark);
      } else {
        ++failures_;
      }
      ++polls_;
    }
  }

  const bb::TrovProcess& trov_;
  std::string target_;
  Take take_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> polls_{0};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

class Feed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trov_ = std::make_unique<bb::TrovProcess>(); }
  static void TearDownTestSuite() {
    if (trov_) {
      EXPECT_EQ(trov_->stop(), 0);
    }
    trov_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(trov_->ready());
    sched_.writeRow(db());
    sched_.acceptToken("feed-token");
  }
  void TearDown() override {
    db().Exec("DELETE FROM scheduler");
    db().Exec("DELETE FROM net_assign");
  }
  static rowkit::Pool& db() { return bb::Database::get().pool(); }
  std::string feed(const std::string& item) const {
    return fmt::format("/api/syscfg/{}/{}?token=feed-token", sched_.ident(), item);
  }

  static inline std::unique_ptr<bb::TrovProcess> trov_;
  trov::fakes::FakeScheduler sched_;
};

// Runs `writes` at once behind a latch; true when each answered code 200.
bool atOnce(const std::vector<std::function<platform::httpc::Response()>>& writes) {
  std::latch start(static_cast<std::ptrdiff_t>(writes.size()));
  std::vector<std::future<platform::httpc::Response>> replies;
  for (const auto& write : writes) {
    replies.push_back(std::async(std::launch::async, [&start, &write] {
      start.arrive_and_wait();
      return write();
    }));
  }
  bool ok = true;
  for (auto& reply : replies) ok = code(reply.get()) == 200 && ok;
  return ok;
}

TEST_F(Feed, EveryReportCommittedAfterAPollIsSentAtALaterOne) {
  constexpr int kNetworks = 8;
  auto name = [](int n) { return fmt::format("A:n{}", n); };
  for (int n = 0; n < kNetworks; ++n) {
    db().Exec("INSERT INTO net_assign (ident,name,props) VALUES (?,?,'{\"v\":\"0\"}')", sched_.ident(), name(n));
  }
  HeldWrites held(db(), "net_assign", "h.k=NEW.name");
  std::map<std::string, std::string> sent;  // network -> the last "v" the poller was sent
  Poller poller(*trov_, feed("net_assign"), [&](const bj::value& data, std::int64_t& mark) {
    for (const auto& spec : data.as_array()) {
      sent[std::string(spec.at("name").as_string())] = std::string(spec.at("v").as_string());
      mark = std::max(mark, number(spec.at("updated")));
    }
  });
  auto report = [&](int n, int v) {
    return [&, n, v] {
      return trov_->get(fmt::format("/api/report/{}?token=feed-token&net={}&key=net_stat&val=v:{}", sched_.ident(),
                                    platform::httpc::escape(name(n)), v));
    };
  };

  for (int round = 1; round <= kRounds; ++round) {
    // The held network's report stamps its row, then waits before its commit.
    const int slow = round % kNetworks;
    held.hold(name(slow));
    auto slowReply = std::async(std::launch::async, report(slow, round));
    ASSERT_TRUE(held.waiting()) << "round " << round;
    // The others report at once, commit, and the poller's marks pass them.
    std::vector<std::function<platform::httpc::Response()>> wave;
    for (int n = 0; n < kNetworks; ++n) {
      if (n != slow) wave.push_back(report(n, round));
    }
    ASSERT_TRUE(atOnce(wave)) << "round " << round;
    ASSERT_TRUE(poller.pollsPast(2)) << "round " << round;
    held.release();
    ASSERT_EQ(code(slowReply.get()), 200) << "round " << round;
    held.forget(name(slow));

    const std::string v = std::to_string(round);
    bool all = poller.until(
        [&] {
          for (int n = 0; n < kNetworks; ++n) {
            if (sent[name(n)] != v) return false;
          }
          return true;
        },
        10s);
    std::lock_guard lock(poller.mutex());
    for (int n = 0; n < kNetworks; ++n) {
      EXPECT_EQ(sent[name(n)], v) << "round " << round << ": " << name(n) << " (held: " << name(slow) << ")";
    }
    ASSERT_TRUE(all) << "round " << round << ": a committed report was never sent";
  }
  EXPECT_EQ(poller.failures(), 0);
}

TEST_F(Feed, EveryGrantCommittedAfterAPollIsSentAtALaterOne) {
  constexpr int kAccounts = 6;
  auto network = [](int round) { return fmt::format("A:g{}", round); };
  for (int round = 0; round <= kRounds; ++round) {
    db().Exec("INSERT INTO net_assign (ident,name,props) VALUES (?,?,'{}')", sched_.ident(), network(round));
  }
  const std::string admin = trov_->signIn(13900000001, kestlib::RoleAdmin.bits(), "管理员");
  auto login = [](int k) { return std::to_string(13700000100 + k); };
  auto write = [&](int k, std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("t", admin);
    fields.emplace_back("login", login(k));
    return [&, fields = std::move(fields)] {
      platform::httpc::Headers headers;
      headers.add("Content-Type", "application/x-www-form-urlencoded");
      return trov_->call("POST", "/api/cfg/cli", form(fields), headers);
    };
  };
  struct Account {
    std::string name;
    std::string spec;
  };
  std::vector<Account> expected(kAccounts);
  std::vector<std::string> idents(kAccounts);
  for (int k = 0; k < kAccounts; ++k) {
    expected[k] = {fmt::format("a{}", k), network(0)};
    ASSERT_EQ(code(write(k, {{"name", expected[k].name}, {"net", network(0)}})()), 200);
    rowkit::Scan(db().QueryRow("SELECT ident FROM client WHERE login=?", login(k)), idents[k]);
  }
  // A grant write stamps the account last, once its new grant is in: the trigger holds that
  // statement, not the account's first one.
  HeldWrites held(db(), "client",
                  "h.k=NEW.ident AND EXISTS (SELECT 1 FROM net_auth n WHERE n.ident=NEW.ident AND n.spec=h.v)");
  std::map<std::string, Account> sent;  // account ident -> what the poller was sent last
  Poller poller(*trov_, feed("net_auth"), [&](const bj::value& data, std::int64_t& mark) {
    const bj::object& update = data.as_object();
    if (update.at("active").is_array()) {
      for (const auto& user : update.at("active").as_array()) {
        Account& account = sent[std::string(user.at("ident").as_string())];
        account.name = std::string(user.at("name").as_string());
        account.spec.clear();
        for (const auto& spec : user.at("specs").as_array()) account.spec += std::string(spec.as_string());
      }
    }
    if (update.at("remove").is_array()) {
      for (const auto& ident : update.at("remove").as_array()) sent[std::string(ident.as_string())].spec.clear();
    }
    mark = std::max(mark, number(update.at("updated")));
  });

  for (int round = 1; round <= kRounds; ++round) {
    // The held account gets the round's network; its write waits after stamping the account.
    const int slow = round % kAccounts;
    held.hold(idents[slow], network(round));
    auto slowReply = std::async(std::launch::async, write(slow, {{"net", network(round)}}));
    ASSERT_TRUE(held.waiting()) << "round " << round;
    expected[slow].spec = network(round);
    // The other accounts are renamed at once, commit, and the poller's marks pass them.
    std::vector<std::function<platform::httpc::Response()>> wave;
    for (int k = 0; k < kAccounts; ++k) {
      if (k == slow) continue;
      expected[k].name = fmt::format("a{}r{}", k, round);
      wave.push_back(write(k, {{"name", expected[k].name}}));
    }
    ASSERT_TRUE(atOnce(wave)) << "round " << round;
    ASSERT_TRUE(poller.pollsPast(2)) << "round " << round;
    held.release();
    ASSERT_EQ(code(slowReply.get()), 200) << "round " << round;
    held.forget(idents[slow]);

    bool all = poller.until(
        [&] {
          for (int k = 0; k < kAccounts; ++k) {
            const Account& got = sent[idents[k]];
            if (got.name != expected[k].name || got.spec != expected[k].spec) return false;
          }
          return true;
        },
        10s);
    std::lock_guard lock(poller.mutex());
    for (int k = 0; k < kAccounts; ++k) {
      EXPECT_EQ(sent[idents[k]].name, expected[k].name) << "round " << round << ": account " << k;
      EXPECT_EQ(sent[idents[k]].spec, expected[k].spec)
          << "round " << round << ": account " << k << " (held: " << slow << ")";
    }
    ASSERT_TRUE(all) << "round " << round << ": a committed account write was never sent";
  }
  EXPECT_EQ(poller.failures(), 0);
}

// A scheduler's long polls of "net_assign" while a status report of one of its networks is held,
// and another network's report has committed. Held before its stamp (its read of the row waits
// on a lock another session holds) the report holds nothing back: the committed change is sent
// at once. Held after its stamp (the trigger) it holds that change back: the poll stays parked
// and is answered once, with both changes, once the held report has committed.
TEST_F(Feed, ALongPollHeldBackByAReportIsAnsweredOnceWithTheChangesCommittedBeside) {
  const std::string slow = "B:700002";
  const std::string other = "B:700003";
  for (const auto& name : {slow, other}) {
    db().Exec("INSERT INTO net_assign (ident,name,props) VALUES (?,?,'{\"v\":\"0\"}')", sched_.ident(), name);
  }
  HeldWrites held(db(), "net_assign", "h.k=NEW.name");
  auto report = [&](const std::string& name, int v) {
    return trov_->get(fmt::format("/api/report/{}?token=feed-token&net={}&key=net_stat&val=v:{}", sched_.ident(),
                                  platform::httpc::escape(name), v));
  };
  // What the scheduler's loop of "wait=20" polls from `mark` got: how many replies until the
  // first that sent something, that one's rows (name -> "v") and when it came.
  struct Followed {
    std::map<std::string, std::string> sent;
    std::chrono::steady_clock::time_point at;
    bool failed = false;
  };
  std::atomic<int> replies{0};
  auto follow = [&](std::int64_t mark) {
    Followed f;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (f.sent.empty() && std::chrono::steady_clock::now() < until) {
      auto reply = trov_->call("GET", fmt::format("{}&updated={}&wait=20", feed("net_assign"), mark), {}, {}, 30s);
      f.at = std::chrono::steady_clock::now();
      ++replies;
      if (code(reply) != 200) {
        f.failed = true;
        break;
      }
      const bj::value answer = bj::parse(reply.body);
      for (const auto& spec : answer.at("data").as_array()) {
        f.sent[std::string(spec.at("name").as_string())] = std::string(spec.at("v").as_string());
      }
    }
    return f;
  };

  struct Case {
    const char* name;
    bool stamped;  // held between its stamp and its commit, else before its stamp
  };
  const Case cases[] = {
      {"a report waiting for its row before it stamps", false},
      {"a report held between its stamp and its commit", true},
  };
  int v = 0;
  for (const auto& c : cases) {
    ++v;
    std::int64_t mark = 0;
    const bj::value all = bj::parse(trov_->get(feed("net_assign") + "&updated=0&wait=0").body);
    for (const auto& spec : all.at("data").as_array()) {
      mark = std::max(mark, number(spec.at("updated")));
    }
    std::optional<rowkit::Transaction> rowLock;
    if (c.stamped) {
      held.hold(slow);
    } else {
      rowLock.emplace(rowkit::Begin(db()));
      rowLock->tx.QueryRow("SELECT props FROM net_assign WHERE ident=? AND name=? FOR UPDATE", sched_.ident(), slow);
    }
    auto slowReply = std::async(std::launch::async, [&] { return report(slow, v); });
    if (c.stamped) {
      ASSERT_TRUE(held.waiting()) << c.name;
    } else {
      bool waiting = false;
      for (auto until = std::chrono::steady_clock::now() + 20s; !waiting && std::chrono::steady_clock::now() < until;) {
        std::int64_t n = 0;
        rowkit::Scan(db().QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                   "WHERE INFO LIKE 'SELECT props FROM net_assign WHERE ident=%valid=1 FOR UPDATE'"),
                     n);
        waiting = n > 0;
        if (!waiting) std::this_thread::sleep_for(2ms);
      }
      ASSERT_TRUE(waiting) << c.name << ": the report never waited for the row";
    }
    ASSERT_EQ(code(report(other, v)), 200) << c.name;

    replies = 0;
    auto followed = std::async(std::launch::async, follow, mark);
    std::chrono::steady_clock::time_point released;
    if (c.stamped) {
      // Parked while the report is held: no reply at all, where each poll used to answer at once.
      EXPECT_EQ(followed.wait_for(1500ms), std::future_status::timeout) << c.name;
      EXPECT_EQ(replies.load(), 0) << c.name;
      released = std::chrono::steady_clock::now();
      held.release();
    } else {
      // Answered while the report still waits for its row.
      EXPECT_EQ(followed.wait_for(10s), std::future_status::ready) << c.name;
      released = std::chrono::steady_clock::now();
      rowLock->finish();
    }
    ASSERT_EQ(code(slowReply.get()), 200) << c.name;
    if (c.stamped) held.forget(slow);
    Followed f = followed.get();
    EXPECT_FALSE(f.failed) << c.name;
    EXPECT_EQ(replies.load(), 1) << c.name << ": the scheduler was answered " << replies.load() << " times";
    const std::string now = std::to_string(v);
    std::map<std::string, std::string> expected = {{other, now}};
    if (c.stamped) expected[slow] = now;
    EXPECT_EQ(f.sent, expected) << c.name;
    EXPECT_EQ(f.at >= released, c.stamped) << c.name << (c.stamped ? ": answered before the held report ended"
                                                                     : ": answered only once the report ended");
  }
}

}  // namespace
