// The SQL helpers against the private server, in this binary's own database.
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using rowkit::Record;
using rowkit::Records;
using rowkit::Value;

// The tests share this pool and its database, so each makes tables under names of its own.
rowkit::Pool& db() { return rowkit::testing::database().pool(); }

// A pool of its own on the test database, for tests that watch connections.
std::unique_ptr<rowkit::Pool> freshPool() { return rowkit::testing::database().dsn().Connect("mysql"); }

// The answer depends on the operator: a transaction sees its own uncommitted rows, the pool sees
// committed ones. If no row is scanned, -1 stays and cannot pass for an empty table.
std::int64_t count(rowkit::Operator& op, const std::string& table) {
  std::int64_t n = -1;
  rowkit::Scan(op.QueryRow("SELECT COUNT(*) FROM `" + table + "`"), n);
  return n;
}

// The server gives each session its own id, so two equal answers mean that the same connection was
// reused.
std::int64_t connectionId(rowkit::Operator& op) {
  std::int64_t id = 0;
  rowkit::Scan(op.QueryRow("SELECT CONNECTION_ID()"), id);
  return id;
}

// A reply-like value raised by handler code: rowkit must let it through unchanged.
struct Raised {
  // The type has no base class, so a handler for std::exception does not catch it; the number
  // shows that the same value arrived.
  int code;
};

// Dropping first removes rows of an earlier run and starts AUTO_INCREMENT at 1 again. InnoDB gives
// the transactions and row locks that the tests below rely on.
void recreate(const std::string& table, const std::string& columns) {
  db().Exec("DROP TABLE IF EXISTS `" + table + "`");
  db().Exec("CREATE TABLE `" + table + "` (" + columns + ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
}

TEST(Rows, TextFormsOfColumnTypes) {
  recreate("forms",
           "id INT PRIMARY KEY, i INT, big BIGINT, u BIGINT UNSIGNED, dec_ DECIMAL(10,2), d DOUBLE, s VARCHAR(32),"
           "e VARCHAR(32), n VARCHAR(32), dt3 DATETIME(3), dt DATETIME, dd DATE, ts TIMESTAMP NULL, tm TIME,"
           "j JSON, b BLOB");
  // The blob 0x00FF begins with a zero byte, so a length taken as for a C string would cut it to
  // nothing.
  db().Exec(
      "INSERT INTO forms VALUES (1, -7, -9223372036854775808, 18446744073709551615, 12.50, 0.25, '文字', '', NULL,"
      " '2023-08-07 18:10:05.120', '2023-08-07 18:10:05', '2023-08-07', '2023-08-07 18:10:05', '01:02:03',"
      " '{\"b\": 1, \"a\": [1, 2]}', 0x00FF)");
  Records rows = rowkit::FetchRows(db().Query("SELECT * FROM forms"));
  ASSERT_EQ(rows.size(), 1u);
  const Record& r = rows[0];
  struct Case {
    const char* column;
    std::optional<std::string> text;
  };
  // Dates are expected as text with the +08:00 offset: the fraction .120 loses its trailing zero
  // and becomes .12, and a plain DATE becomes midnight.
  Case cases[] = {
      {"id", "1"},
      {"i", "-7"},
      {"big", "-9223372036854775808"},
      {"u", "18446744073709551615"},
      {"dec_", "12.50"},
      {"d", "0.25"},
      {"s", "文字"},
      {"e", ""},
      {"n", std::nullopt},
      {"dt3", "2023-08-07T18:10:05.12+08:00"},
      {"dt", "2023-08-07T18:10:05+08:00"},
      {"dd", "2023-08-07T00:00:00+08:00"},
      {"ts", "2023-08-07T18:10:05+08:00"},
      {"tm", "01:02:03"},
      {"j", R"({"b": 1, "a": [1, 2]})"},
      {"b", std::string("\0\xff", 2)},
  };
  // Equal sizes and one lookup per case together mean that no column goes unchecked.
  EXPECT_EQ(r.size(), std::size(cases));
  for (auto& c : cases) {
    auto it = r.find(c.column);
    ASSERT_NE(it, r.end()) << c.column;
    // A missing text stands for NULL, which must stay distinct from the empty text in column e.
    if (c.text) {
      ASSERT_NE(it->second.text(), nullptr) << c.column;
      EXPECT_EQ(*it->second.text(), *c.text) << c.column;
    } else {
      EXPECT_TRUE(it->second.isNull()) << c.column;
    }
  }
  // The smallest 64-bit number has no positive counterpart, so reading the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(r.Int("big"), std::numeric_limits<std::int64_t>::min());
  // The second member tells whether there was a value: NULL gives an empty string with false, the
  // empty text gives one with true.
  EXPECT_EQ(r.NStr("n"), std::pair(std::string(), false));
  EXPECT_EQ(r.NStr("e"), std::pair(std::string(), true));
  // The result is the instant in UTC: 18:10:05.120 at +08:00 is 10:10:05.120.
  EXPECT_EQ(r.Time("dt3"), sys_days{year{2023} / August / 7} + hours{10} + minutes{10} + seconds{5} + milliseconds{120});
}

TEST(Rows, TimeArgumentsRoundTripInLocalTime) {
  recreate("times", "id INT PRIMARY KEY, t DATETIME(6), created DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3)");
  // This instant crosses a day, a month and the leap day when moved to +08:00, and uses all six
  // digits of the fraction.
  rowkit::TimePoint t = sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + microseconds{999999};
  rowkit::InsertRow(db(), "times", {{"id", 1}, {"t", t}});
  // The server formats raw itself, so it shows the stored wall clock without a conversion by
  // rowkit.
  Record r = rowkit::FetchRows(db().Query("SELECT t, DATE_FORMAT(t, '%Y-%m-%d %H:%i:%s.%f') AS raw, created FROM times")).at(0);
  EXPECT_EQ(r.Time("t"), t);
  EXPECT_EQ(r.Str("raw"), "2024-03-01 07:59:00.999999");  // the local wall clock, +08:00
  // The database fills `created` in the same zone as ours: it reads back near now.
  auto sinceCreated = system_clock::now() - r.Time("created");
  // A zone mismatch would show as hours, so 60 seconds tells it apart from a slow run.
  EXPECT_LT(abs(duration_cast<seconds>(sinceCreated).count()), 60);
  // A time in a WHERE clause finds its row.
  EXPECT_EQ(count(db(), "times"), 1);
  std::int64_t id = 0;
  EXPECT_TRUE(rowkit::Scan(db().QueryRow("SELECT id FROM times WHERE t=?", t), id));
}

TEST(Rows, ScanAndFetchRow) {
  recreate("scan", "id INT PRIMARY KEY, s VARCHAR(8), n VARCHAR(8), t DATETIME");
  db().Exec("INSERT INTO scan VALUES (1,'a',NULL,'2023-08-07 18:10:05'),(2,'b',NULL,NULL),(3,'c','x',NULL)");
  std::string s;
  std::optional<std::string> n;
  std::int64_t id = 0;
  rowkit::TimePoint t;
  // Columns fill the destinations in order. An optional takes NULL, while the plain string further
  // down must raise for it.
  ASSERT_TRUE(rowkit::Scan(db().QueryRow("SELECT id,s,n,t FROM scan WHERE id=?", 1), id, s, n, t));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(s, "a");
  EXPECT_EQ(n, std::nullopt);
  EXPECT_EQ(t, sys_days{year{2023} / August / 7} + hours{10} + minutes{10} + seconds{5});
  // A query without a row is reported by false, not by an exception.
  EXPECT_FALSE(rowkit::Scan(db().QueryRow("SELECT id FROM scan WHERE id=?", 99), id));
  EXPECT_ANY_THROW(rowkit::Scan(db().QueryRow("SELECT n FROM scan WHERE id=1"), s));        // NULL into a text
  EXPECT_ANY_THROW(rowkit::Scan(db().QueryRow("SELECT id,s FROM scan WHERE id=1"), id));    // too few destinations
  EXPECT_ANY_THROW(rowkit::Scan(db().QueryRow("SELECT s FROM scan WHERE id=1"), id));       // not a number

  std::vector<std::string> seen;
  rowkit::FetchRow(db().Query("SELECT s FROM scan ORDER BY id"), [&](const Record& r) {
    seen.push_back(r.Str("s"));
    // False ends the reading: after a and b the size is 2, so 2 < 2 fails and row c is not handed
    // over.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // A statement without a result set gives an empty one.
  EXPECT_TRUE(db().Query("UPDATE scan SET s=s WHERE id=0").Data().empty());
}

TEST(Exec, UpdateReportsMatchedRows) {
  recreate("matched", "id INT PRIMARY KEY, v INT");
  db().Exec("INSERT INTO matched VALUES (1, 5), (2, 5)");
  EXPECT_EQ(db().Exec("UPDATE matched SET v=? WHERE id=?", 5, 1).RowsAffected(), 1);  // unchanged, still counted
  // Both rows already hold 5, so a count of changed rows would be 0 here; matched rows give 2.
  EXPECT_EQ(db().Exec("UPDATE matched SET v=5").RowsAffected(), 2);
  EXPECT_EQ(db().Exec("UPDATE matched SET v=6 WHERE id=3").RowsAffected(), 0);
}

TEST(Exec, DatabaseErrorsCarryTheirNumber) {
  recreate("dup", "id INT AUTO_INCREMENT PRIMARY KEY, serial VARCHAR(16), UNIQUE KEY serial (serial)");
  rowkit::InsertRow(db(), "dup", {{"serial", "A"}});
  struct Case {
    const char* name;
    std::function<void()> run;
    unsigned number;
  };
  Case cases[] = {
      {"duplicate key", [] { db().Exec("INSERT INTO dup (serial) VALUES (?)", "A"); }, rowkit::ErDupEntry},
      {"duplicate through InsertRow", [] { rowkit::InsertRow(db(), "dup", {{"serial", "A"}}); }, rowkit::ErDupEntry},
      {"syntax", [] { db().Exec("INSERT INTO"); }, 1064},
      {"missing table", [] { db().Query("SELECT * FROM no_such_table"); }, 1146},
      {"unknown column", [] { db().Query("SELECT nope FROM dup"); }, 1054},
  };
  for (auto& c : cases) {
    // Other exception types are not caught and fail the test; the line after the call covers a
    // statement that raises nothing.
    try {
      c.run();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const rowkit::DbError& e) {
      EXPECT_EQ(e.number(), c.number) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(e.message()), std::string::npos) << c.name;
    }
  }
  try {
    db().Exec("INSERT INTO dup (serial) VALUES ('A')");
  } catch (const rowkit::DbError& e) {
    // The whole text is compared: number, SQL state and message, so the server's own wording is
    // part of the expectation.
    EXPECT_EQ(std::string(e.what()), "Error 1062 (23000): Duplicate entry 'A' for key 'serial'");
    EXPECT_FALSE(e.frames().empty());
  }
}

TEST(Transactions, CommitThenAfterFunction) {
  recreate("txn", "id INT PRIMARY KEY, v VARCHAR(8)");
  // The expectation inside the after-function would go unnoticed if the function were not called,
  // so this flag proves that it ran.
  bool afterRan = false;
  {
    // Both names are parts of one transaction object that lives until the block ends. Leaving the
    // block would commit too, but finish does so at a known point.
    auto [tx, finish] = rowkit::Begin(db());
    tx.Exec("INSERT INTO txn VALUES (?, ?)", 1, "a");
    // Not visible outside before the commit.
    EXPECT_EQ(count(db(), "txn"), 0);
    finish([&] {
      // The after-function runs once the work is committed: another connection sees it.
      EXPECT_EQ(count(db(), "txn"), 1);
      afterRan = true;
    });
    EXPECT_ANY_THROW(tx.Exec("INSERT INTO txn VALUES (2, 'b')"));  // finished
  }
  EXPECT_TRUE(afterRan);
  // Still one row, so the insert refused after finish was not run on its own either.
  EXPECT_EQ(count(db(), "txn"), 1);
}

TEST(Transactions, RaiseRollsBackAndGoesOnUnchanged) {
  recreate("txr", "id INT PRIMARY KEY");
  bool afterRan = false;
  try {
    auto [tx, finish] = rowkit::Begin(db());
    tx.Exec("INSERT INTO txr VALUES (1)");
    // The count goes through tx and sees the uncommitted row, so the throw is taken. It leaves the
    // scope before finish, and unwinding must roll back.
    if (count(tx, "txr") == 1) throw Raised{404};  // a reply raised before the finisher
    finish([&] { afterRan = true; });
  } catch (const Raised& r) {
    EXPECT_EQ(r.code, 404);
  }
  EXPECT_FALSE(afterRan);
  EXPECT_EQ(count(db(), "txr"), 0);
}

TEST(Transactions, ScopeLeftNormallyCommitsAndAfterFunctionMayRaise) {
  recreate("txs", "id INT PRIMARY KEY");
  {
    auto [tx, finish] = rowkit::Begin(db());
    // Nothing calls finish here, so the end of the block has to commit.
    tx.Exec("INSERT INTO txs VALUES (1)");
  }
  EXPECT_EQ(count(db(), "txs"), 1);
  // The reply raised by the after-function reaches the caller; the commit stands.
  try {
    auto [tx, finish] = rowkit::Begin(db());
    tx.Exec("INSERT INTO txs VALUES (2)");
    // The commit comes before the after-function, so this raise is too late to undo row 2.
    finish([] { throw Raised{200}; });
    ADD_FAILURE() << "the after-function's raise was lost";
  } catch (const Raised& r) {
    EXPECT_EQ(r.code, 200);
  }
  EXPECT_EQ(count(db(), "txs"), 2);
}

TEST(Transactions, DatabaseErrorInsideRollsBackEverything) {
  recreate("txe", "id INT PRIMARY KEY");
  // The lambda holds the transaction's whole scope, so the rollback is done before the rows are
  // counted.
  auto work = [] {
    auto [tx, finish] = rowkit::Begin(db());
    tx.Exec("INSERT INTO txe VALUES (1)");
    // The repeated key raises, so finish is not reached and the first insert must go as well.
    tx.Exec("INSERT INTO txe VALUES (1)");
    finish();
  };
  EXPECT_THROW(work(), rowkit::DbError);
  EXPECT_EQ(count(db(), "txe"), 0);
}

TEST(Transactions, EndHooksRunOnceWhenTheServerHasEndedTheTransaction) {
  recreate("txh", "id INT PRIMARY KEY");
  auto other = freshPool();  // sees only what was committed
  struct Case {
    const char* name;
    std::function<void(rowkit::Transaction&)> end;
    std::int64_t visible;  // rows another connection sees when the hooks run
  };
  const Case cases[] = {
      {"the finisher commits", [](rowkit::Transaction& t) { t.finish(); }, 1},
      {"the scope is left normally", [](rowkit::Transaction&) {}, 1},
      {"a raise rolls back", [](rowkit::Transaction&) { throw Raised{500}; }, 0},
      {"a failed statement rolls back", [](rowkit::Transaction& t) { t.tx.Exec("INSERT INTO txh VALUES (1)"); }, 0},
  };
  for (const auto& c : cases) {
    // The cases share one table, and the visible count of 0 or 1 holds only if each starts with it
    // empty.
    db().Exec("DELETE FROM txh");
    std::vector<std::int64_t> seen;  // per hook run: the rows visible to another connection
    try {
      rowkit::Transaction t = rowkit::Begin(db());
      t.tx.Exec("INSERT INTO txh VALUES (1)");
      // This hook reads through another pool, so it records 1 only if the server has already
      // committed. The second hook adds -1, which shows the order and that each ran once.
      t.tx.atEnd([&] { seen.push_back(count(*other, "txh")); });
      t.tx.atEnd([&] { seen.push_back(-1); });
      EXPECT_TRUE(seen.empty()) << c.name << ": a hook ran before the end";
      // A case that does nothing leaves the end to the destructor of t at the close of the try
      // block, still before the comparison.
      c.end(t);
    } catch (const Raised&) {
    } catch (const rowkit::DbError&) {
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{c.visible, -1})) << c.name;
  }
  // A hook cannot be given to a transaction that has ended: it would never run.
  auto [tx, finish] = rowkit::Begin(db());
  finish();
  EXPECT_ANY_THROW(tx.atEnd([] {}));
}

TEST(Transactions, AfterADeadlockNothingRunsOutsideTheTransaction) {
  recreate("locks", "id INT PRIMARY KEY, v INT");
  db().Exec("INSERT INTO locks VALUES (1, 0), (2, 0)");
  auto first = rowkit::Begin(db());
  auto second = rowkit::Begin(db());
  // Both of these updates must be done before the crossing ones start. They lock different rows,
  // so neither waits for the other.
  first.tx.Exec("UPDATE locks SET v=1 WHERE id=1");
  second.tx.Exec("UPDATE locks SET v=2 WHERE id=2");
  // Each waits for the other's row: the server picks one to roll back.
  auto crossed = std::async(std::launch::async, [&] {
    try {
      first.tx.Exec("UPDATE locks SET v=1 WHERE id=2");
      return false;
    } catch (const rowkit::DbError& e) {
      return e.number() == 1213u;
    }
  });
  bool secondLost = false;
  try {
    // This update is sent while the other one may be blocked on its own thread; from a single
    // thread it could not be sent until that one returned.
    second.tx.Exec("UPDATE locks SET v=2 WHERE id=1");
  } catch (const rowkit::DbError& e) {
    secondLost = e.number() == 1213u;
  }
  bool firstLost = crossed.get();
  // Exactly one side must lose. With equal flags there was no deadlock or two victims, and the
  // choice of loser and winner below would mean nothing.
  ASSERT_NE(firstLost, secondLost);
  rowkit::Transaction& loser = firstLost ? first : second;
  rowkit::Transaction& winner = firstLost ? second : first;
  // The loser's later statement and commit raise instead of running on their own.
  EXPECT_ANY_THROW(loser.tx.Exec("INSERT INTO locks VALUES (3, 3)"));
  EXPECT_ANY_THROW(loser.finish());
  winner.finish();
  // Two rows show that the loser's insert of row 3 was not committed on its own.
  EXPECT_EQ(count(db(), "locks"), 2);
  std::int64_t v1 = 0, v2 = 0;
  rowkit::Scan(db().QueryRow("SELECT v FROM locks WHERE id=1"), v1);
  rowkit::Scan(db().QueryRow("SELECT v FROM locks WHERE id=2"), v2);
  // The winner wrote both rows: if first lost, second left 2 in each, otherwise first left 1 in
  // each.
  EXPECT_EQ(v1, firstLost ? 2 : 1);
  EXPECT_EQ(v2, firstLost ? 2 : 1);
}

TEST(Transactions, RunTxRunsAgainAfterADeadlockAndRaisesOtherErrorsAtOnce) {
  recreate("rerun", "attempt INT PRIMARY KEY");
  recreate("rerun_log", "id INT AUTO_INCREMENT PRIMARY KEY, attempt INT");
  // The server's deadlock error for every insert of an attempt below the bar (the trigger's
  // error rolls back only its statement; the client takes it for the server's rollback).
  db().Exec("DROP TRIGGER IF EXISTS rerun_deadlock");
  // The bar is the number of negative rows in rerun_log: with two of them, attempts 0 and 1 meet
  // the error and attempt 2 goes through.
  db().Exec(
      "CREATE TRIGGER rerun_deadlock BEFORE INSERT ON rerun FOR EACH ROW "
      "IF NEW.attempt < (SELECT COUNT(*) FROM rerun_log WHERE attempt < 0) THEN "
      "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found when trying to get lock'; "
      "END IF");
  // Writes one row of -1 per wanted deadlock. They are committed through the pool before the work
  // starts, so rolling back an attempt leaves the bar in place.
  auto failFirst = [](int attempts) {
    db().Exec("DELETE FROM rerun");
    db().Exec("DELETE FROM rerun_log");
    for (int i = 0; i < attempts; ++i) db().Exec("INSERT INTO rerun_log (attempt) VALUES (-1)");
  };
  // One deadlock more needs one run more, until the reruns are used up: with kDeadlockReruns + 1
  // deadlocks the work still runs kDeadlockReruns + 1 times and the last error comes out.
  struct Case {
    const char* name;
    int deadlocks;  // attempts that meet a deadlock
    bool swallow;   // the work catches the deadlock's error and goes on
    int runs;
    bool commits;
  } cases[] = {
      {"no deadlock", 0, false, 1, true},
      {"one deadlock", 1, false, 2, true},
      {"a deadlock after every rerun but the last", rowkit::kDeadlockReruns, false, rowkit::kDeadlockReruns + 1, true},
      {"a deadlock after the last rerun too", rowkit::kDeadlockReruns + 1, false, rowkit::kDeadlockReruns + 1, false},
      {"the work swallows the deadlock's error", 1, true, 2, true},
  };
  for (const auto& c : cases) {
    failFirst(c.deadlocks);
    int runs = 0;
    int ended = 0;  // attempts whose end hook ran
    auto work = [&](rowkit::Tx& tx) {
      // The number is counted in memory, because a counter kept in a table would be rolled back
      // with the attempt and would not advance.
      int attempt = runs++;
      tx.atEnd([&] { ++ended; });
      // Logged before the insert that may fail. The trigger's error undoes its own statement
      // alone, so this row disappears only if the whole attempt is rolled back.
      tx.Exec("INSERT INTO rerun_log (attempt) VALUES (?)", attempt);
      try {
        tx.Exec("INSERT INTO rerun (attempt) VALUES (?)", attempt);
      } catch (const rowkit::DbError&) {
        // With swallow set, the work goes on as if nothing had happened. RunTx must still run it
        // again, hence two runs for one deadlock.
        if (!c.swallow) throw;
      }
      tx.Exec("SELECT 1");
    };
    if (c.commits) {
      EXPECT_NO_THROW(rowkit::RunTx(db(), work)) << c.name;
    } else {
      try {
        rowkit::RunTx(db(), work);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const rowkit::DbError& e) {
        EXPECT_EQ(e.number(), rowkit::ErLockDeadlock) << c.name;
      }
    }
    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(ended, c.runs) << c.name << ": each attempt ends its own transaction";
    // Only the last run's rows stay: every run before it was rolled back whole.
    EXPECT_EQ(count(db(), "rerun"), c.commits ? 1 : 0) << c.name;
    std::int64_t logged = -1;
    // The negative rows are left out, since they set the bar and were not written by an attempt.
    rowkit::Scan(db().QueryRow("SELECT COUNT(*) FROM rerun_log WHERE attempt >= 0"), logged);
    EXPECT_EQ(logged, c.commits ? 1 : 0) << c.name;
  }

  // Other errors and replies pass at once, without a rerun.
  failFirst(0);
  // Both calls below add to this count: one run each makes 2, and a rerun of either would make
  // more.
  int runs = 0;
  EXPECT_THROW(rowkit::RunTx(db(), [&](rowkit::Tx& tx) {
                 ++runs;
                 tx.Exec("INSERT INTO rerun (attempt) VALUES (1)");
                 // A duplicate key is a DbError like the deadlock, so the decision to rerun must
                 // rest on the error number and not on the type.
                 tx.Exec("INSERT INTO rerun (attempt) VALUES (1)");
               }),
               rowkit::DbError);
  EXPECT_THROW(rowkit::RunTx(db(), [&](rowkit::Tx& tx) {
                 ++runs;
                 tx.Exec("INSERT INTO rerun (attempt) VALUES (2)");
                 throw Raised{403};
               }),
               Raised);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(count(db(), "rerun"), 0);
  db().Exec("DROP TRIGGER rerun_deadlock");
}

TEST(Transactions, EachThreadCountsItsOpenTransactions) {
  EXPECT_EQ(rowkit::openTransactions(), 0);
  {
    auto [outer, finishOuter] = rowkit::Begin(db());
    EXPECT_EQ(rowkit::openTransactions(), 1);
    // Waiting with get keeps the outer transaction open while the other thread looks at its own
    // count.
    std::async(std::launch::async, [] { EXPECT_EQ(rowkit::openTransactions(), 0) << "another thread"; }).get();
    {
      auto [inner, finishInner] = rowkit::Begin(db());
      EXPECT_EQ(rowkit::openTransactions(), 2);
      // The count is checked again inside the block, so it must fall at the commit and not when
      // the object goes out of scope.
      finishInner();
      EXPECT_EQ(rowkit::openTransactions(), 1) << "committed";
    }
    try {
      auto [inner, finishInner] = rowkit::Begin(db());
      throw Raised{500};
    } catch (const Raised&) {
      EXPECT_EQ(rowkit::openTransactions(), 1) << "rolled back";
    }
    // RunTx opens a transaction of its own beside outer, so the work sees two.
    rowkit::RunTx(db(), [](rowkit::Tx&) { EXPECT_EQ(rowkit::openTransactions(), 2); });
    EXPECT_EQ(rowkit::openTransactions(), 1);
    outer.Exec("SELECT 1");
  }
  EXPECT_EQ(rowkit::openTransactions(), 0) << "committed when the scope was left";
  // Statements on the pool hold their connection only while they run.
  db().Exec("SELECT 1");
  EXPECT_EQ(rowkit::openTransactions(), 0);
}

TEST(Transactions, ReadCommittedLocksNoGapsForItsOneTransaction) {
  recreate("gaps", "k INT NOT NULL, s VARCHAR(8) NOT NULL, PRIMARY KEY (k, s)");
  db().Exec("INSERT INTO gaps VALUES (1,'a'),(1,'b'),(5,'a')");
  // One connection, so that the transactions below follow each other on it.
  std::unique_ptr<rowkit::Pool> holder = freshPool();
  holder->SetMaxOpenConns(1);
  std::unique_ptr<rowkit::Pool> other = freshPool();
  // Whether an insert of `row` on another connection, in a transaction rolled back at its end,
  // ends within `bound` while `held` is open; `held` is rolled back after, ending a wait.
  const auto insertEnds = [&](rowkit::Transaction& held, const std::string& row, milliseconds bound) {
    // The insert needs its own thread, because a gap lock blocks it while this thread measures the
    // time.
    auto insert = std::async(std::launch::async, [&] {
      try {
        auto [tx, finish] = rowkit::Begin(*other);
        tx.Exec("INSERT INTO gaps VALUES " + row);
        // Raising rolls the insert back, so the next case finds the same three rows.
        throw Raised{0};
      } catch (const Raised&) {
      }
    });
    // Taken before held is ended, since its end frees the locks and would let a waiting insert
    // finish too.
    const bool ended = insert.wait_for(bound) == std::future_status::ready;
    try {
      // The caller owns held, so a throw alone would not end it. Moved into this block, the
      // transaction is unwound by the throw, and its connection is free for the next Begin on
      // holder.
      auto ending = std::move(held);
      throw Raised{0};  // rolls it back
    } catch (const Raised&) {
    }
    insert.get();
    return ended;
  };
  // The keys are (1,'a'), (1,'b') and (5,'a'). A search for k=3 locks the gap between the last
  // two, where (4,'a') and (2,'a') belong. The read of k=1 reaches into the same gap, where
  // (1,'c') goes, and the delete of k=5 covers the end after the last key, where (7,'a') goes.
  struct Case {
    const char* name;
    std::string statement;  // locks the gap where `row` goes under the default isolation
    std::string row;
  } cases[] = {
      {"a locking read of a missing row", "SELECT s FROM gaps WHERE k=3 AND s='a' FOR UPDATE", "(4,'a')"},
      {"a delete by a prefix of the key", "DELETE FROM gaps WHERE k=5", "(7,'a')"},
      {"an update of a missing row", "UPDATE gaps SET s='c' WHERE k=3 AND s='z'", "(2,'a')"},
      {"a shared read of a range", "SELECT s FROM gaps WHERE k=1 LOCK IN SHARE MODE", "(1,'c')"},
  };
  for (const auto& c : cases) {
    rowkit::Transaction readCommitted = rowkit::Begin(*holder, rowkit::Isolation::ReadCommitted);
    readCommitted.tx.Exec(c.statement);
    // The bounds serve different ends: 10 s is a generous limit for an insert that should not
    // wait, while the 300 ms below is how long one is watched to keep waiting.
    EXPECT_TRUE(insertEnds(readCommitted, c.row, 10s)) << c.name << ": the insert waited at read committed";
    // The connection's next transaction has the default isolation again: the insert waits.
    rowkit::Transaction byDefault = rowkit::Begin(*holder);
    byDefault.tx.Exec(c.statement);
    EXPECT_FALSE(insertEnds(byDefault, c.row, 300ms)) << c.name << ": the insert did not wait at the default isolation";
  }
  // Each plain read of a read-committed transaction sees what was committed when it ran.
  for (const rowkit::Isolation isolation : {rowkit::Isolation::Default, rowkit::Isolation::ReadCommitted}) {
    auto [tx, finish] = rowkit::Begin(*holder, isolation);
    // At the default isolation the first read fixes the snapshot, so it has to come before the
    // other pool's insert.
    const std::int64_t before = count(tx, "gaps");
    other->Exec("INSERT INTO gaps VALUES (9,'n')");
    EXPECT_EQ(count(tx, "gaps"), isolation == rowkit::Isolation::ReadCommitted ? before + 1 : before);
    // The transaction is still open, but its plain reads hold no row locks, so this delete does
    // not wait for it.
    other->Exec("DELETE FROM gaps WHERE k=9");
  }
}

// Lifts the connection limit of `pool` when the scope has not ended within 20 s, so that a
// wait for a connection that can never come free ends, and tells.
class LimitWatch {
 public:
  explicit LimitWatch(rowkit::Pool& pool)
      : thread_([this, &pool](std::stop_token stop) {
          // The mutex guards no data; the wait needs a lock, and no other thread uses this one.
          std::mutex mutex;
          std::unique_lock lock(mutex);
          // The predicate is constantly false, so a stray wake-up changes nothing: the wait ends
          // on a stop request or after 20 s.
          wake_.wait_for(lock, stop, seconds(20), [] { return false; });
          if (stop.stop_requested()) return;
          // Set before the limit is lifted, so a use that is let go by the new limit finds
          // expired() true.
          expired_ = true;
          pool.SetMaxOpenConns(8);
        }) {}
  bool expired() const { return expired_; }

 private:
  // Declared before the thread, so this and the flag are already built when the thread starts to
  // use them.
  std::condition_variable_any wake_;
  std::atomic<bool> expired_{false};
  std::jthread thread_;  // last: stopped and joined first
};

// A pool of at most one connection whose handler collects the nested uses it is told of.
struct OneConnection {
  OneConnection() : pool(freshPool()) {
    pool->SetMaxOpenConns(1);
    // The handler keeps a pointer to this object. The mutex member rules out copying and moving
    // it, so the pointer stays right while the object lives.
    pool->SetNestedUseHandler([this](const platform::stack::TracedError& e) {
      std::lock_guard lock(mutex);
      told.emplace_back(e.what());
      // One report without a stack trace turns this false for good.
      traced = traced && !e.trace().empty();
    });
  }
  // Gives a copy made under the lock, so a test can compare it while another thread may still add
  // to the list.
  std::vector<std::string> toldNow() {
    std::lock_guard lock(mutex);
    return told;
  }
  std::unique_ptr<rowkit::Pool> pool;
  std::mutex mutex;
  std::vector<std::string> told;
  bool traced = true;
};

TEST(NestedUse, IsToldAndTakesAConnectionPastTheLimit) {
  struct Case {
    const char* name;
    std::function<void(rowkit::Pool&)> use;
  };
  const Case cases[] = {
      {"a statement on the pool", [](rowkit::Pool& p) { EXPECT_EQ(count(p, "nested"), 0); }},
      {"a second transaction",
       [](rowkit::Pool& p) {
         auto [tx, finish] = rowkit::Begin(p);
         tx.Exec("INSERT INTO nested VALUES (1)");
         finish();
       }},
      {"a transaction that reruns after deadlocks",
       [](rowkit::Pool& p) { rowkit::RunTx(p, [](rowkit::Tx& tx) { tx.Exec("DELETE FROM nested"); }); }},
  };
  recreate("nested", "id INT PRIMARY KEY");
  for (const Case& c : cases) {
    // A new pool for each case starts the reports and the connection counts from nothing.
    OneConnection one;
    {
      auto [tx, finish] = rowkit::Begin(*one.pool);
      LimitWatch watch(*one.pool);
      // The only connection is this thread's own: a wait for the limit would never end.
      c.use(*one.pool);
      EXPECT_FALSE(watch.expired()) << c.name << ": waited for a connection its own transaction holds";
      // The outer transaction must still be usable after the nested use has come and gone.
      tx.Exec("DO 0");
      finish();
    }
    // One report is expected for each connection taken, not for each statement run on it.
    EXPECT_EQ(one.toldNow(), std::vector<std::string>{std::string(rowkit::kNestedUse)}) << c.name;
    EXPECT_TRUE(one.traced) << c.name;
    EXPECT_EQ(one.pool->Stats().open, 1) << c.name << ": the extra connection was kept";
    // Without a transaction open, a use is an ordinary one.
    one.pool->Exec("DO 0");
    EXPECT_EQ(one.toldNow().size(), 1u) << c.name;
  }
}

TEST(NestedUse, AHandlerThatRaisesFailsTheUseWhichTakesNothing) {
  OneConnection one;
  // This replaces the collecting handler, and its raise goes through to the caller of the nested
  // use.
  one.pool->SetNestedUseHandler([](const platform::stack::TracedError& e) { throw e; });
  auto [tx, finish] = rowkit::Begin(*one.pool);
  EXPECT_THROW(one.pool->Exec("DO 0"), platform::stack::TracedError);
  EXPECT_THROW(rowkit::Begin(*one.pool), platform::stack::TracedError);
  // The refused uses must leave no trace: neither a second connection nor a higher count of open
  // transactions.
  EXPECT_EQ(one.pool->Stats().open, 1);
  EXPECT_EQ(rowkit::openTransactions(), 1);
  tx.Exec("DO 0");  // the transaction itself goes on
  finish();
  EXPECT_NO_THROW(one.pool->Exec("DO 0"));
}

TEST(NestedUse, OthersWaitForTheLimitAsBefore) {
  OneConnection one;
  // Declared outside the block, because the destructor of such a future waits for its thread, and
  // that thread needs the connection held inside.
  std::future<void> other;
  {
    // A transaction of another pool does not make a use of this one nested.
    auto [elsewhere, finishElsewhere] = rowkit::Begin(db());
    auto [tx, finish] = rowkit::Begin(*one.pool);
    // Read before the thread starts, so a rise can be put down to its wait.
    const std::int64_t waited = one.pool->Stats().waitCount;
    other = std::async(std::launch::async, [&] { one.pool->Exec("DO 0"); });
    auto deadline = steady_clock::now() + seconds(20);
    while (one.pool->Stats().waitCount == waited && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GT(one.pool->Stats().waitCount, waited) << "a thread without a transaction took a second connection";
    EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);
    finish();
    finishElsewhere();
  }
  other.get();
  EXPECT_TRUE(one.toldNow().empty());
  EXPECT_EQ(one.pool->Stats().open, 1);
}

TEST(Pool, LoweredLimitsCloseTheIdleConnectionsBeyondThem) {
  auto pool = freshPool();
  std::vector<rowkit::Transaction> held;
  // Four transactions open at the same time force four connections; one after another they could
  // share a single one.
  for (int i = 0; i < 4; ++i) held.push_back(rowkit::Begin(*pool));
  for (auto& t : held) t.finish();
  held.clear();
  EXPECT_EQ(pool->Stats().idle, 4);
  pool->SetMaxIdleConns(2);
  EXPECT_EQ(pool->Stats().idle, 2);
  EXPECT_EQ(pool->Stats().open, 2);
  // Two idle connections are still allowed, yet the lower limit on open ones must close one of
  // them.
  pool->SetMaxOpenConns(1);
  EXPECT_EQ(pool->Stats().idle, 1);
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST(Writers, InsertRowAndInsertRows) {
  recreate("ins", "id INT AUTO_INCREMENT PRIMARY KEY, a INT, b INT, c VARCHAR(8)");
  EXPECT_EQ(rowkit::InsertRow(db(), "ins", {{"a", 10}, {"c", "x"}}), 1);
  EXPECT_EQ(rowkit::InsertRow(db(), "ins", {{"a", 11}}), 2);
  // A later record that lacks one of the first record's columns gets NULL there, as b does for
  // a=3. These rows follow ids 1 and 2, hence id>2 in the query.
  EXPECT_EQ(rowkit::InsertRows(db(), "ins", {{{"a", 1}, {"b", 2}}, {{"a", 3}}, {{"a", 4}, {"c", "ignored"}}}), 3);
  Records rows = rowkit::FetchRows(db().Query("SELECT a,b,c FROM ins WHERE id>2 ORDER BY id"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Record{{"a", "1"}, {"b", "2"}, {"c", Value()}}));
  EXPECT_EQ(rows[1], (Record{{"a", "3"}, {"b", Value()}, {"c", Value()}}));
  EXPECT_EQ(rows[2], (Record{{"a", "4"}, {"b", Value()}, {"c", Value()}}));  // columns of the first record only

  auto pool = freshPool();
  // A fresh pool has no connection yet, so an open count of 0 afterwards shows that the call did
  // not reach the server.
  EXPECT_EQ(rowkit::InsertRows(*pool, "ins", {}), 0);
  EXPECT_EQ(pool->Stats().open, 0);  // no transaction opened
  EXPECT_ANY_THROW(rowkit::InsertRow(db(), "ins", {}));
  // The first record sets the columns, so an empty one raises even though the second has a column.
  EXPECT_ANY_THROW(rowkit::InsertRows(db(), "ins", {{}, {{"a", 1}}}));
}

TEST(Writers, OnThePoolAllRecordsCommitOrNone) {
  recreate("atomic", "id INT PRIMARY KEY, v VARCHAR(4)");
  // The third record repeats id 1, so the first two must be undone with it.
  EXPECT_THROW(rowkit::InsertRows(db(), "atomic", {{{"id", 1}}, {{"id", 2}}, {{"id", 1}}}), rowkit::DbError);
  EXPECT_EQ(count(db(), "atomic"), 0);
  rowkit::InsertRows(db(), "atomic", {{{"id", 1}, {"v", "a"}}, {{"id", 2}, {"v", "b"}}});
  // The second text has 8 characters for a VARCHAR(4) column. Its error must also undo the change
  // of the first record.
  std::vector<Record> changes{{{"id", 1}, {"v", "x"}}, {{"id", 2}, {"v", "too long"}}};
  EXPECT_THROW(rowkit::UpdateRows(db(), "atomic", changes, {"id"}), rowkit::DbError);
  EXPECT_EQ(rowkit::FetchRows(db().Query("SELECT v FROM atomic ORDER BY id")),
            (Records{{{"v", "a"}}, {{"v", "b"}}}));
  // On a transaction the caller decides.
  {
    auto [tx, finish] = rowkit::Begin(db());
    rowkit::InsertRow(tx, "atomic", {{"id", 3}});
    // The server undoes just the failed statement. As the error is caught inside the scope, finish
    // still commits the first row with id 3.
    try {
      rowkit::InsertRow(tx, "atomic", {{"id", 3}});
    } catch (const rowkit::DbError&) {
    }
    finish();
  }
  EXPECT_EQ(count(db(), "atomic"), 3);
}

TEST(Writers, UpdateRows) {
  recreate("upd", "id INT, name VARCHAR(8), memo VARCHAR(8)");
  db().Exec("INSERT INTO upd VALUES (7,'n','m'), (8,'n','m'), (NULL,'n','m')");
  std::vector<Record> records{{{"id", 7}, {"name", Value()}, {"memo", "x"}}};
  EXPECT_EQ(rowkit::UpdateRows(db(), "upd", records, {"id"}), 1);
  // The caller's records are changed in place, so whoever needs the keys afterwards must keep a
  // copy.
  EXPECT_EQ(records[0], (Record{{"name", Value()}, {"memo", "x"}}));  // the key column is gone
  EXPECT_EQ(rowkit::FetchRows(db().Query("SELECT * FROM upd ORDER BY id")),
            (Records{{{"id", Value()}, {"name", "n"}, {"memo", "m"}},
                     {{"id", "7"}, {"name", Value()}, {"memo", "x"}},
                     {{"id", "8"}, {"name", "n"}, {"memo", "m"}}}));

  // A null key matches NULL; a record holding only keys runs nothing.
  std::vector<Record> more{{{"id", Value()}, {"memo", "z"}}, {{"id", 8}}};
  EXPECT_EQ(rowkit::UpdateRows(db(), "upd", more, {"id"}), 1);
  // MySQL sorts NULL first, so the row with the null key leads with z, and row 8 keeps m because
  // its record held only the key.
  EXPECT_EQ(rowkit::FetchRows(db().Query("SELECT memo FROM upd ORDER BY id")),
            (Records{{{"memo", "z"}}, {{"memo", "x"}}, {{"memo", "m"}}}));
  EXPECT_TRUE(more[1].empty());

  std::vector<Record> none;
  EXPECT_EQ(rowkit::UpdateRows(db(), "upd", none, {"id"}), 0);
  std::vector<Record> noKeys{{{"memo", "q"}}};
  // Without key columns nothing runs and the record stays whole; an update without a condition
  // would change the entire table.
  EXPECT_EQ(rowkit::UpdateRows(db(), "upd", noKeys, {}), 0);
  EXPECT_EQ(noKeys[0].size(), 1u);
  // Two key columns, both matched.
  std::vector<Record> pair{{{"id", 8}, {"name", "n"}, {"memo", "w"}}};
  EXPECT_EQ(rowkit::UpdateRows(db(), "upd", pair, {"id", "name"}), 1);
}

// An operator that is neither the pool nor a transaction.
class Stranger : public rowkit::Operator {
  // Both overrides return empty results without raising, so the exceptions expected below must
  // come from the writers refusing the operator.
  rowkit::Result doExec(std::string_view, std::span<const Value>) override { return {}; }
  rowkit::Rows doQuery(std::string_view, std::span<const Value>) override { return {}; }
};

TEST(Writers, OnlyThePoolOrATransaction) {
  Stranger stranger;
  EXPECT_ANY_THROW(rowkit::InsertRow(stranger, "x", {{"a", 1}}));
  EXPECT_ANY_THROW(rowkit::InsertRows(stranger, "x", {{{"a", 1}}}));
  std::vector<Record> records{{{"id", 1}, {"a", 1}}};
  EXPECT_ANY_THROW(rowkit::UpdateRows(stranger, "x", records, {"id"}));
}

TEST(Pool, WaitsForAFreeConnectionAtTheLimit) {
  auto pool = freshPool();
  EXPECT_EQ(pool->Stats().open, 0);  // opening connects nowhere
  std::vector<rowkit::Transaction> held;
  // No limit is set here, so 32 is what a fresh pool comes with.
  for (int i = 0; i < 32; ++i) held.push_back(rowkit::Begin(*pool));
  EXPECT_EQ(pool->Stats().open, 32);

  std::atomic<bool> done{false};
  auto waiter = std::async(std::launch::async, [&] {
    std::int64_t one = 0;
    rowkit::Scan(pool->QueryRow("SELECT 1"), one);
    done = true;
    return one;
  });
  // Nothing frees a connection yet: the 33rd caller must still be waiting.
  EXPECT_EQ(waiter.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(done);
  // The commit gives the connection back at once, though the transaction object stays in the
  // vector.
  held.front().finish();
  ASSERT_EQ(waiter.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 1);
  EXPECT_GE(pool->Stats().waitCount, 1);
  EXPECT_LE(pool->Stats().open, 32);
  for (auto& t : held) {
    try {
      t.finish();
    } catch (const std::exception&) {
      // the first one is finished already
    }
  }
  // At most 8 stay idle.
  EXPECT_EQ(pool->Stats().open, 8);
  EXPECT_EQ(pool->Stats().idle, 8);
}

TEST(Pool, ConnectionsAreClosedWhenIdleOrOldEnough) {
  auto idlePool = freshPool();
  idlePool->SetConnMaxIdleTime(milliseconds(200));
  std::int64_t first = connectionId(*idlePool);
  EXPECT_EQ(idlePool->Stats().idle, 1);
  EXPECT_EQ(connectionId(*idlePool), first);  // reused while fresh
  std::this_thread::sleep_for(milliseconds(2500));  // the pool's cleaner looks once a second
  EXPECT_EQ(idlePool->Stats().open, 0);
  EXPECT_NE(connectionId(*idlePool), first);

  auto oldPool = freshPool();
  oldPool->SetConnMaxLifetime(milliseconds(300));
  std::int64_t early = connectionId(*oldPool);
  // This is past the lifetime of 300 ms but shorter than the cleaner's second, so age must also
  // count when a connection is taken.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_NE(connectionId(*oldPool), early);
}

TEST(Pool, KilledConnectionIsReplaced) {
  auto pool = freshPool();
  std::int64_t victim = connectionId(*pool);
  // The kill is sent through the shared pool, so the victim lies idle in its own pool, which has
  // not used it since.
  db().Exec("KILL ?", victim);
  // The idle connection is gone on the server's side; the next statement gets another one.
  for (int i = 0; i < 3; ++i) EXPECT_NE(connectionId(*pool), victim);
  auto [tx, finish] = rowkit::Begin(*pool);
  EXPECT_NE(connectionId(tx), victim);
  finish();
}

TEST(Pool, ConcurrentUse) {
  recreate("conc", "id INT AUTO_INCREMENT PRIMARY KEY, worker INT");
  auto pool = freshPool();
  std::vector<std::thread> workers;
  // More threads than the 32 connections a fresh pool allows, so some may have to wait for one.
  for (int w = 0; w < 40; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        auto [tx, finish] = rowkit::Begin(*pool);
        rowkit::InsertRow(tx, "conc", {{"worker", w}});
        finish();
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(count(*pool, "conc"), 400);
  // After the joins no connection is in use, so the open ones are idle, and at most 8 of those are
  // kept.
  EXPECT_LE(pool->Stats().open, 8);
}

}  // namespace
