// Housekeeping against the private server: the purge passes, the system token and the
// schedule of the tasks, followed through the waits they report.
#include "trov/access/tasks.h"

#include "logra/test_helpers.h"
#include "rowkit/rowkit.h"
#include "trov/access/session_test_support.h"
#include "trov/store.h"
#include "trov/access/tokens.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace {

using namespace trov_test;
using std::chrono::milliseconds;
using trov::HouseTask;

// The waits the tasks reported, in order per task.
class Waits {
 public:
  // The function holds a pointer to this object and runs on the task threads, so a `Waits` must
  // outlive the `HouseKeeping` it is given to; the tests declare it before the block that holds
  // the tasks.
  std::function<void(HouseTask, milliseconds)> recorder() {
    return [this](HouseTask task, milliseconds d) {
      std::lock_guard lock(mutex_);
      waits_[task].push_back(d);
    };
  }
  // Gives a copy, so a test can walk the list while the tasks go on appending. A task that has not
  // waited yet gives an empty list.
  std::vector<milliseconds> of(HouseTask task) const {
    std::lock_guard lock(mutex_);
    auto found = waits_.find(task);
    return found == waits_.end() ? std::vector<milliseconds>{} : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<HouseTask, std::vector<milliseconds>> waits_;
};

std::vector<std::string> messages(const logra_test::CapturedRecords& records) {
  std::vector<std::string> m;
  for (const auto& item : records.items()) m.push_back(item.Mesg);
  return m;
}

std::size_t countOf(const logra_test::CapturedRecords& records, const std::string& mesg) {
  auto m = messages(records);
  return static_cast<std::size_t>(std::count(m.begin(), m.end(), mesg));
}

// The tests share one database and one process. `SetUp` empties the tables but cannot reset
// `sysToken`, which keeps the token of an earlier test although its row is gone.
class HouseKeeping : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { openService(); }
  void SetUp() override {
    // The triggers go before the deletes: a `refuse_purge` still in place would fail the clearing
    // of `net_assign` as soon as it held a row.
    trov::db->Exec("DROP TRIGGER IF EXISTS refuse_tokens");
    trov::db->Exec("DROP TRIGGER IF EXISTS refuse_purge");
    trov::db->Exec("DELETE FROM tokens");
    trov::db->Exec("DELETE FROM net_assign");
  }
  // A failed ASSERT leaves a test before its own DROP, and a trigger left behind would refuse the
  // inserts or deletes of whatever uses the tables next.
  void TearDown() override {
    trov::db->Exec("DROP TRIGGER IF EXISTS refuse_tokens");
    trov::db->Exec("DROP TRIGGER IF EXISTS refuse_purge");
  }

  // `age` sets `created` and `updated` alike; the purge goes by `updated`.
  static void addAssignment(const std::string& name, int valid, std::chrono::hours age) {
    trov::db->Exec("INSERT INTO net_assign (ident,name,valid,props,created,updated) VALUES (?,?,?,'{}',?,?)",
                   std::string(32, 'c'), name, valid, std::chrono::system_clock::now() - age,
                   std::chrono::system_clock::now() - age);
  }
  static std::vector<std::string> assignments() {
    std::vector<std::string> names;
    for (const auto& r : rowkit::FetchRows(trov::db->Query("SELECT name FROM net_assign ORDER BY name"))) {
      names.push_back(r.Str("name"));
    }
    return names;
  }
  // The signal reaches `openSession` as a database error other than a duplicate key, so it is
  // rethrown instead of drawing another id, and the transaction fails as a whole.
  static void refuseSessions() {
    trov::db->Exec(
        "CREATE TRIGGER refuse_tokens BEFORE INSERT ON tokens FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='sessions refused'");
  }

  // Longer than any test runs, so a task given it stays in its first such wait; as `renewEvery` it
  // also tells a wait after a success from the short retry waits.
  static constexpr milliseconds kLong = std::chrono::hours(1);
};

// Only the first row is both deleted and older than 7 days. The names come back in text order,
// which puts "valid-30-days" before "valid-8-days".
TEST_F(HouseKeeping, NetAssignPurgeRemovesDeletedNetworksAfterSevenDays) {
  addAssignment("A:deleted-8-days", 0, std::chrono::hours(8 * 24));
  addAssignment("A:deleted-6-days", 0, std::chrono::hours(6 * 24));
  addAssignment("A:valid-8-days", 1, std::chrono::hours(8 * 24));
  addAssignment("A:valid-30-days", 1, std::chrono::hours(30 * 24));
  addAssignment("A:deleted-now", 0, std::chrono::hours(0));
  logra_test::CapturedRecords records;
  EXPECT_EQ(trov::purgeNetAssign(), 1);
  EXPECT_EQ(assignments(),
            (std::vector<std::string>{"A:deleted-6-days", "A:deleted-now", "A:valid-30-days", "A:valid-8-days"}));
  EXPECT_EQ(trov::purgeNetAssign(), 0);
  EXPECT_EQ(messages(records),
            (std::vector<std::string>{"removed 1 net_assign items", "removed 0 net_assign items"}));
}

TEST_F(HouseKeeping, SessionPurgeRemovesSessionsEndedADayAgo) {
  struct Case {
    std::uint64_t id;
    // Subtracted from the present time to give `valid`: 25 * 3600 ended 25 hours ago, -3600 ends
    // in an hour. The second case lies just 60 s beyond the 24-hour limit.
    std::int64_t endedAgo;  // seconds; negative: still live
    bool stays;
  } cases[] = {
      {1, 25 * 3600, false},
      {2, 24 * 3600 + 60, false},
      {3, 23 * 3600, true},
      {4, 60, true},
      {5, -3600, true},
  };
  for (const auto& c : cases) {
    trov::db->Exec("INSERT INTO tokens (id,app,login,name,valid) VALUES (?,'',13800000001,'',?)", c.id,
                   unixNow() - c.endedAgo);
  }
  logra_test::CapturedRecords records;
  EXPECT_EQ(trov::purgeSessions(), 2);
  for (const auto& c : cases) {
    EXPECT_EQ(countRows(fmt::format("SELECT COUNT(*) FROM tokens WHERE id={}", c.id)), c.stays ? 1 : 0) << c.id;
  }
  EXPECT_EQ(trov::purgeSessions(), 0);
  EXPECT_EQ(messages(records), (std::vector<std::string>{"removed 2 expired tokens", "removed 0 expired tokens"}));
}

TEST_F(HouseKeeping, SystemTokenExistsOnReturnAndEndsTheOneBefore) {
  addAssignment("A:deleted-8-days", 0, std::chrono::hours(8 * 24));
  Waits waits;
  std::string before;
  {
    trov::HouseKeeping tasks({.onWait = waits.recorder()});
    // Read without waiting, because the constructor creates the token on this thread before it
    // returns.
    before = trov::sysToken();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.size(), 80u);
    Checked got = check(before);
    // The two parts share no bit: the roles fill bits 40 to 63 and the login fits below them,
    // where `chkToken` puts it in place of the session id.
    EXPECT_EQ(got.caller, trov::kSystemRoles | trov::kSystemLogin);
    EXPECT_EQ(got.name, "");
    auto rows = rowkit::FetchRows(trov::db->Query("SELECT app,login,name FROM tokens"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Str("app"), "");
    EXPECT_EQ(rows[0].Str("login"), "3333333333");
    EXPECT_EQ(rows[0].Str("name"), "");
    // Every task waits its whole interval first.
    ASSERT_TRUE(eventually([&] {
      return !waits.of(HouseTask::NetAssignPurge).empty() && !waits.of(HouseTask::SessionPurge).empty() &&
             !waits.of(HouseTask::SysTokenRenewal).empty();
    }));
  }
  // The destructor has joined the threads, so the lists are final. A single entry each shows that
  // stopping cut the wait short without starting another round.
  EXPECT_EQ(waits.of(HouseTask::NetAssignPurge), std::vector<milliseconds>{std::chrono::minutes(59)});
  EXPECT_EQ(waits.of(HouseTask::SessionPurge), std::vector<milliseconds>{std::chrono::minutes(61)});
  EXPECT_EQ(waits.of(HouseTask::SysTokenRenewal), std::vector<milliseconds>{std::chrono::hours(600)});
  EXPECT_EQ(assignments().size(), 1u) << "no purge ran at start";

  // Another start (or a renewal) makes a new token; the one before is refused once its cache
  // entry has gone.
  ASSERT_TRUE(trov::createSysToken());
  std::string after = trov::sysToken();
  EXPECT_NE(after, before);
  // The row of `before` has already ended, but `chkToken` asks the cache first, and the entry
  // there still carries the old end of validity.
  EXPECT_EQ(check(before).code, 0);
  expireCachedSessions();
  Checked old = check(before);
  EXPECT_EQ(old.code, 401);
  EXPECT_EQ(old.mesg, "token expired");
  EXPECT_EQ(check(after).caller, trov::kSystemRoles | trov::kSystemLogin);
}

TEST_F(HouseKeeping, RenewalRetriesWithBackOffWhileTheDatabaseRefuses) {
  refuseSessions();
  logra_test::CapturedRecords records;
  Waits waits;
  // Either empty or left by an earlier test; the comparisons below hold in both cases.
  const std::string held = trov::sysToken();
  {
    trov::HouseKeeping tasks({.netAssignEvery = kLong,
                              .sessionsEvery = kLong,
                              .renewEvery = kLong,
                              .retryFirst = milliseconds(1),
                              .retryLast = milliseconds(8),
                              .onWait = waits.recorder()});
    EXPECT_EQ(trov::sysToken(), held) << "a failed creation keeps the token";
    // The creation in the constructor fails first, and each retry wait follows one failure, so
    // seven waits mean that at least seven failures are already logged.
    ASSERT_TRUE(eventually([&] { return waits.of(HouseTask::SysTokenRenewal).size() >= 7; }));
    EXPECT_EQ(trov::sysToken(), held);
    // Every failed attempt is logged with its call stack.
    auto items = records.items();
    std::size_t failures = 0;
    for (const auto& item : items) {
      if (item.Mesg.find("sessions refused") == std::string::npos) continue;
      ++failures;
      EXPECT_TRUE(item.Attr.contains("callstack")) << item.Mesg;
    }
    EXPECT_GE(failures, 7u);

    trov::db->Exec("DROP TRIGGER refuse_tokens");
    // The hour-long wait is reported only after a creation succeeded, and the task then rests in
    // it, so the token read next no longer changes.
    ASSERT_TRUE(eventually([&] { return waits.of(HouseTask::SysTokenRenewal).back() == kLong; }));
    EXPECT_NE(trov::sysToken(), held);
    EXPECT_EQ(check(trov::sysToken()).caller, trov::kSystemRoles | trov::kSystemLogin);
  }
  std::vector<milliseconds> renewal = waits.of(HouseTask::SysTokenRenewal);
  ASSERT_GE(renewal.size(), 8u);
  const std::vector<milliseconds> start = {milliseconds(1), milliseconds(2), milliseconds(4), milliseconds(8),
                                           milliseconds(8), milliseconds(8), milliseconds(8)};
  EXPECT_EQ(std::vector<milliseconds>(renewal.begin(), renewal.begin() + 7), start);
  // How many more 8 ms waits fit in before the trigger was dropped depends on timing, so all but
  // the last are checked by value, not by number.
  for (std::size_t i = 7; i + 1 < renewal.size(); ++i) EXPECT_EQ(renewal[i], milliseconds(8)) << i;
  EXPECT_EQ(renewal.back(), kLong) << "after the success, the renewal interval";
  // The refused attempts left no rows behind.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM tokens WHERE login=3333333333 AND valid>UNIX_TIMESTAMP()"), 1);
}

TEST_F(HouseKeeping, FailedRenewalAfterASuccessStartsTheBackOffAgain) {
  Waits waits;
  {
    // A renewal every 20 ms: the first succeeds, then the database refuses.
    trov::HouseKeeping tasks({.netAssignEvery = kLong,
                              .sessionsEvery = kLong,
                              .renewEvery = milliseconds(20),
                              .retryFirst = milliseconds(3),
                              .retryLast = milliseconds(10),
                              .onWait = waits.recorder()});
    // The first wait follows the creation in the constructor, the second a renewal by the task
    // itself, so refusals start only after the task has renewed once.
    ASSERT_TRUE(eventually([&] { return waits.of(HouseTask::SysTokenRenewal).size() >= 2; }));
    refuseSessions();
    ASSERT_TRUE(eventually([&] {
      auto w = waits.of(HouseTask::SysTokenRenewal);
      // The doubling gives 3, 6, then 12, which `retryLast` cuts to 10; a last wait of 10
      // therefore means the whole climb is recorded.
      return w.size() >= 4 && w.back() == milliseconds(10);
    }));
  }
  std::vector<milliseconds> renewal = waits.of(HouseTask::SysTokenRenewal);
  // Successes wait the interval; the first failure after them waits 3 ms, then 6, then 10.
  auto first = std::find(renewal.begin(), renewal.end(), milliseconds(3));
  ASSERT_NE(first, renewal.end());
  EXPECT_TRUE(std::all_of(renewal.begin(), first, [](milliseconds d) { return d == milliseconds(20); }));
  // Guards the reads of `first[1]` and `first[2]`.
  ASSERT_GE(renewal.end() - first, 3);
  EXPECT_EQ(first[1], milliseconds(6));
  EXPECT_EQ(first[2], milliseconds(10));
}

TEST_F(HouseKeeping, FailedPurgePassIsLoggedAndTheTaskGoesOn) {
  // The trigger fires per deleted row, so without a row due for purging no pass would fail.
  addAssignment("A:deleted-8-days", 0, std::chrono::hours(8 * 24));
  trov::db->Exec(
      "CREATE TRIGGER refuse_purge BEFORE DELETE ON net_assign FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='purge refused'");
  logra_test::CapturedRecords records;
  Waits waits;
  {
    trov::HouseKeeping tasks({.netAssignEvery = milliseconds(2),
                              .sessionsEvery = milliseconds(2),
                              .renewEvery = kLong,
                              .onWait = waits.recorder()});
    ASSERT_TRUE(eventually([&] { return countOf(records, "Error 1644 (45000): purge refused") >= 3; }));
    EXPECT_EQ(assignments().size(), 1u);
    trov::db->Exec("DROP TRIGGER refuse_purge");
    // Later passes find nothing and log 0, so this count stays at 1 once reached and polling
    // cannot miss it.
    ASSERT_TRUE(eventually([&] { return countOf(records, "removed 1 net_assign items") == 1; }));
    // The session purge runs on its own thread and goes on regardless of the other's failures; it
    // removes nothing, as the only session is the live system one.
    ASSERT_TRUE(eventually([&] { return countOf(records, "removed 0 expired tokens") >= 2; }));
  }
  EXPECT_TRUE(assignments().empty());
  for (const auto& item : records.items()) {
    if (item.Mesg.find("purge refused") != std::string::npos) {
      EXPECT_TRUE(item.Attr.contains("callstack"));
    }
  }
}

}  // namespace
