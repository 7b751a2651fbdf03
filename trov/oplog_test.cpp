// The operation log and its logged transaction against the private server.
#include "trov/oplog.h"

#include "kestlib/reply.h"
#include "platform/stack/stack.h"
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "trov/peer_turn.h"
#include "trov/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using rowkit::Record;
using rowkit::Records;

// SetUpTestSuite inserts an account with this login, so logOpStart finds an ident for it.
constexpr std::uint64_t kLogin = 13800138000;
// No account is inserted for this login, so logOpStart raises before it writes a log row.
constexpr std::uint64_t kStranger = 13900000009;

class OpLog : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp, which already needs trov::db open. The account and the
  // `work` table stay for the whole suite, since SetUp empties only `oplog` and `work`.
  static void SetUpTestSuite() {
    auto& base = rowkit::testing::database();
    // Keeps what InitDB prints out of the test output; the captured text is dropped below.
    testing::internal::CaptureStdout();
    trov::InitDB(base.host(), base.pass(), base.name());
    testing::internal::GetCapturedStdout();
    trov::db->Exec("INSERT INTO client (ident, login, name) VALUES (?, ?, ?)", "ff" + std::string(30, '1'), kLogin,
                   "测试");
    // The primary key lets a case provoke a database error by inserting the same id twice.
    trov::db->Exec("CREATE TABLE work (id INT PRIMARY KEY)");
  }
  void SetUp() override {
    trov::db->Exec("DELETE FROM oplog");
    trov::db->Exec("DELETE FROM work");
  }

  // Called once the transaction under test has ended, so the rows it gives are those that were
  // committed.
  static Records logRows() {
    return rowkit::FetchRows(trov::db->Query("SELECT operator,oper,args,stat,mesg FROM oplog ORDER BY id"));
  }
  static std::int64_t workRows() {
    // Starts at -1, so a count that was never read cannot pass for the 0 a rollback case expects.
    std::int64_t n = -1;
    rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM work"), n);
    return n;
  }
};

// What left the frame: a reply's code and message, or an error's text.
struct Outcome {
  // Empty unless a reply was raised, which tells a reply from an error with the same text.
  std::optional<int> code;
  std::string text;
};

// Turns the raise that ends runLogged into a value the tests can compare. A reply has its own
// handler, so its code is kept; another exception gives only its text.
Outcome run(const std::function<void(trov::LoggedOp&)>& work) {
  try {
    trov::runLogged(*trov::db, work);
  } catch (const kestlib::HttpReply& reply) {
    return {reply.Code, reply.Mesg};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
  return {std::nullopt, "returned"};
}

// Each case writes a row to `work` as well as using the log, so the two tables together show
// whether the transaction was committed or rolled back as a whole.
TEST_F(OpLog, FrameEndsByWhatWasRaised) {
  // The innermost pair starts with a string, so Boost.JSON reads the list around it as an object:
  // `serials` is stored as {"serial":"SN1"}, not as an array.
  const boost::json::object args{{"action", "bind"}, {"kestid", 7}, {"serials", {{"serial", "SN1"}}}};
  struct Case {
    const char* name;
    std::function<void(trov::LoggedOp&)> work;
    Outcome outcome;
    std::optional<Record> logRow;  // the committed log row, if any
  };
  const Case cases[] = {
      {"reply 200 after the log row commits it",
       [&](trov::LoggedOp& op) {
         op.tx.Exec("INSERT INTO work VALUES (1)");
         op.start(kLogin, trov::OP_DEVICE_REG, args);
         kestlib::Emit(200, nullptr, "注册成功");
       },
       {200, "注册成功"},
       Record{{"operator", "13800138000"}, {"oper", "OP_DEVICE_REG"},
              {"args", R"({"action":"bind","kestid":7,"serials":{"serial":"SN1"}})"}, {"stat", "200"},
              {"mesg", "注册成功"}}},
      {"reply 404 after the log row commits too",
       [&](trov::LoggedOp& op) {
         // The log row is opened before the work here and after it in the case above: the order
         // makes no difference to the commit.
         op.start(kLogin, trov::OP_DEVICE_ORD, {});
         op.tx.Exec("INSERT INTO work VALUES (1)");
         kestlib::Emit(404, nullptr, "订单不存在");
       },
       {404, "订单不存在"},
       Record{{"operator", "13800138000"}, {"oper", "OP_DEVICE_ORD"}, {"args", "{}"}, {"stat", "404"},
              {"mesg", "订单不存在"}}},
      {"reply before the log row leaves no trace",
       [](trov::LoggedOp& op) {
         // op.start is not called, so op.id() is still 0 when the reply is raised, and the frame
         // passes the reply on without committing.
         op.tx.Exec("INSERT INTO work VALUES (1)");
         kestlib::Emit(400, nullptr, "参数错误");
       },
       {400, "参数错误"},
       std::nullopt},
      {"another raise rolls back",
       [&](trov::LoggedOp& op) {
         op.start(kLogin, trov::OP_DEVICE_REG, args);
         op.tx.Exec("INSERT INTO work VALUES (1)");
         // Not an HttpReply, so the frame's handler does not match and the log row already
         // inserted is rolled back too.
         throw platform::stack::TracedError("scheduler unreachable");
       },
       {std::nullopt, "scheduler unreachable"},
       std::nullopt},
      {"a database error rolls back",
       [&](trov::LoggedOp& op) {
         op.start(kLogin, trov::OP_DEVICE_REG, args);
         op.tx.Exec("INSERT INTO work VALUES (1)");
         // The same key a second time: the server's error leaves the frame with its text
         // unchanged.
         op.tx.Exec("INSERT INTO work VALUES (1)");
       },
       {std::nullopt, "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'"},
       std::nullopt},
      {"no raise rolls back and says so",
       [&](trov::LoggedOp& op) {
         op.start(kLogin, trov::OP_DEVICE_REG, args);
         op.tx.Exec("INSERT INTO work VALUES (1)");
       },
       {std::nullopt, "unhandled reply"},
       std::nullopt},
      {"unknown operator",
       [&](trov::LoggedOp& op) {
         // Written before the operator is looked up, so the failure in op.start has a row to undo;
         // the reply after it is never reached.
         op.tx.Exec("INSERT INTO work VALUES (1)");
         op.start(kStranger, trov::OP_DEVICE_REG, args);
         kestlib::Emit(200, nullptr, "OK");
       },
       {std::nullopt, "'13900000009'账号不存在"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // SetUp runs once per test, not per case. Without this, the row 1 committed by the first case
    // would make the second case's insert fail as a duplicate.
    trov::db->Exec("DELETE FROM oplog");
    trov::db->Exec("DELETE FROM work");
    Outcome got = run(c.work);
    EXPECT_EQ(got.code, c.outcome.code) << c.name;
    EXPECT_EQ(got.text, c.outcome.text) << c.name;
    if (c.logRow) {
      EXPECT_EQ(logRows(), Records{*c.logRow}) << c.name;
      EXPECT_EQ(workRows(), 1) << c.name;
    } else {
      EXPECT_TRUE(logRows().empty()) << c.name;
      EXPECT_EQ(workRows(), 0) << c.name;
    }
  }
}

TEST_F(OpLog, FinishNeedsItsRow) {
  auto [tx, finish] = rowkit::Begin(*trov::db);
  std::int64_t id = trov::logOpStart(tx, kLogin, trov::OP_DEVICE_REG, {{"a", 1}});
  EXPECT_GT(id, 0);
  trov::logOpFinish(tx, id, 200, "OK");
  trov::logOpFinish(tx, id, 200, "OK");  // the same values again: matched, not changed
  try {
    // SetUp emptied the table and one row was added since, so an id 1000 higher matches none.
    trov::logOpFinish(tx, id + 1000, 200, "OK");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("oplog#{} not found", id + 1000));
  }
  // Commits although an error was caught above: that update matched no row, and the closed log row
  // must still be there to be counted.
  finish();
  EXPECT_EQ(logRows().size(), 1u);
}

// The reply is raised, but closing its row fails inside the frame's handler. That failure replaces
// the reply, so the caller is not told 200 for work that was rolled back.
TEST_F(OpLog, FinishFailureInsideTheFrameRollsBack) {
  Outcome got = run([](trov::LoggedOp& op) {
    op.start(kLogin, trov::OP_DEVICE_REG, {});
    op.tx.Exec("INSERT INTO work VALUES (1)");
    op.tx.Exec("DELETE FROM oplog");  // the row to close is gone
    kestlib::Emit(200, nullptr, "OK");
  });
  EXPECT_EQ(got.code, std::nullopt);
  // Only the start is compared, because the database assigns the id that follows.
  EXPECT_TRUE(got.text.starts_with("oplog#")) << got.text;
  EXPECT_EQ(workRows(), 0);
}

TEST_F(OpLog, AnOperationThatCallsTheObjectStoreHoldsItsTurn) {
  // The plain frame holds no turn: the store refuses to be called from it.
  Outcome plain = run([](trov::LoggedOp& op) {
    op.start(kLogin, trov::OP_DEVICE_ORD, {});
    // A transaction is open and the thread holds no turn, so this raises an error, not a reply,
    // and the log row goes with the rollback.
    kestlib::requirePeerTurn("object store");
    kestlib::Emit(200, nullptr, "OK");
  });
  EXPECT_EQ(plain.text, "object store used inside a transaction without its turn");
  EXPECT_TRUE(logRows().empty());
  // Called directly, since `run` goes through the plain frame. Success also arrives as a raise,
  // the reply 200; another exception would escape and fail the test.
  try {
    trov::runLoggedWithObjectStore([](trov::LoggedOp& op) {
      op.start(kLogin, trov::OP_DEVICE_ORD, {});
      op.tx.Exec("INSERT INTO work VALUES (1)");
      kestlib::requirePeerTurn("object store");
      kestlib::Emit(200, nullptr, "OK");
    });
  } catch (const kestlib::HttpReply& reply) {
    EXPECT_EQ(reply.Code, 200) << reply.Mesg;
  }
  EXPECT_EQ(logRows().size(), 1u);
  EXPECT_EQ(workRows(), 1);
  // The turn went back with the transaction.
  auto [tx, finish] = rowkit::Begin(*trov::db);
  // A transaction is open again on this thread, so the check would pass here only if the earlier
  // turn were still held.
  EXPECT_THROW(kestlib::requirePeerTurn("object store"), platform::stack::TracedError);
}

TEST_F(OpLog, MessagesAreStoredAsTheClientSawThem) {
  struct Case {
    const char* name;
    std::string mesg;
    std::string stored;
  };
  const Case cases[] = {
      {"long message cut at 1024 characters", std::string(3000, 'x'), std::string(1024, 'x')},
      {"multi-byte characters counted as characters", [] {
         // Each character takes three bytes: 1100 of them are 3300 bytes, and the 1024 kept are
         // 3072. A cut at 1024 bytes would keep 341 and split the next.
         std::string s;
         for (int i = 0; i < 1100; ++i) s += "设";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "设";
         return s;
       }()},
      {"invalid UTF-8 as U+FFFD", "'\xff\xfe'无效", "'\xEF\xBF\xBD\xEF\xBF\xBD'无效"},
  };
  for (const Case& c : cases) {
    trov::db->Exec("DELETE FROM oplog");
    Outcome got = run([&](trov::LoggedOp& op) {
      op.start(kLogin, trov::OP_DEVICE_ORD, {});
      kestlib::Emit(400, nullptr, c.mesg);
    });
    EXPECT_EQ(got.code, 400) << c.name;
    EXPECT_EQ(got.text, c.mesg) << c.name;  // the reply itself is unchanged
    Records rows = logRows();
    // Stops the test when the row is missing, because rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].Str("mesg"), c.stored) << c.name;
  }
}

}  // namespace
