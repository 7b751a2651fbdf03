// The database going away and coming back under a live pool. The test runs a server instance
// of its own, so that stopping it disturbs no other user of the private server.
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <signal.h>
#include <future>

namespace {

// An address of this checkout's own, so that two checkouts running this test at once do not
// share (and stop) one spare server.
std::string spareAddress() {
  std::size_t h = std::hash<std::string>{}(rowkit::testing::repoRoot());
  return fmt::format("127.77.{}.{}", h % 250 + 1, h / 250 % 250 + 1);
}

const rowkit::testing::ServerInstance& spare() {
  static const rowkit::testing::ServerInstance instance(spareAddress(), "var/mariadb-goaway");
  return instance;
}

class GoAway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { spare().start(); }
  static void TearDownTestSuite() { spare().stop(); }
};

std::int64_t count(rowkit::Operator& op) {
  std::int64_t n = -1;
  rowkit::Scan(op.QueryRow("SELECT COUNT(*) FROM marks"), n);
  return n;
}

TEST_F(GoAway, ErrorsWhileGoneAndWorkingAgainAfterwards) {
  rowkit::testing::TestDatabase base(spare().address());
  rowkit::Pool& pool = base.pool();
  pool.Exec("CREATE TABLE marks (id INT AUTO_INCREMENT PRIMARY KEY, phase VARCHAR(8))");
  // Several connections in use at once, so that some are idle when the server goes.
  std::vector<std::future<void>> busy;
  for (int i = 0; i < 6; ++i) {
    busy.push_back(std::async(std::launch::async, [&] {
      auto [tx, finish] = rowkit::Begin(pool);
      rowkit::InsertRow(tx, "marks", {{"phase", "before"}});
      tx.Exec("DO SLEEP(0.2)");
      finish();
    }));
  }
  for (auto& f : busy) f.get();
  ASSERT_EQ(count(pool), 6);
  ASSERT_GT(pool.Stats().idle, 1);

  auto open = rowkit::Begin(pool);
  open.tx.Exec("INSERT INTO marks (phase) VALUES ('lost')");

  spare().stop();
  // Statements on the pool, new transactions and the open one all fail with database errors.
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(pool.Exec("INSERT INTO marks (phase) VALUES ('gone')"), rowkit::DbError) << i;
    EXPECT_THROW(count(pool), rowkit::DbError) << i;
    EXPECT_THROW(rowkit::Begin(pool), rowkit::DbError) << i;
  }
  EXPECT_THROW(open.tx.Exec("INSERT INTO marks (phase) VALUES ('gone')"), rowkit::DbError);
  EXPECT_THROW(open.finish(), rowkit::DbError);
  EXPECT_EQ(pool.Stats().idle, 0);

  spare().start();
  // The same pool works again: the broken connections were replaced.
  pool.Exec("INSERT INTO marks (phase) VALUES ('after')");
  {
    auto [tx, finish] = rowkit::Begin(pool);
    rowkit::InsertRow(tx, "marks", {{"phase", "after"}});
    finish();
  }
  EXPECT_EQ(count(pool), 8);
  std::int64_t lost = -1;
  rowkit::Scan(pool.QueryRow("SELECT COUNT(*) FROM marks WHERE phase IN ('lost','gone')"), lost);
  EXPECT_EQ(lost, 0);
}


// The pid of the spare server, read from its folder.
pid_t sparePid() {
  std::ifstream in(rowkit::testing::repoRoot() + "/var/mariadb-goaway/mysqld.pid");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

TEST_F(GoAway, AServerThatStopsAnsweringFailsTheStatementWithinItsTimeOut) {
  rowkit::testing::TestDatabase base(spare().address());
  rowkit::Pool pool(rowkit::ConnParams{.host = spare().address(),
                                       .user = "trov",
                                       .pass = base.pass(),
                                       .database = base.name(),
                                       .statementTimeout = std::chrono::seconds(1)});
  pool.Exec("CREATE TABLE marks (id INT AUTO_INCREMENT PRIMARY KEY)");
  const pid_t pid = sparePid();
  ASSERT_GT(pid, 0);
  // Resumed however the test ends, so that the server serves the next tests.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The server holds the connection open but answers nothing: the read time-out ends the wait.
  auto hung = std::async(std::launch::async, [&] { pool.Exec("INSERT INTO marks () VALUES ()"); });
  ASSERT_EQ(hung.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the statement waited for ever";
  EXPECT_THROW(hung.get(), rowkit::DbError);
  ::kill(pid, SIGCONT);
  // The broken connection was dropped; the pool works again.
  pool.Exec("INSERT INTO marks () VALUES ()");
  std::int64_t n = -1;
  rowkit::Scan(pool.QueryRow("SELECT COUNT(*) FROM marks"), n);
  EXPECT_GE(n, 1);
}

}  // namespace
