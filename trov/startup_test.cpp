// The real trov binary started with a generated configuration against a spare server of its
// own, whose database "trov" (the service's fixed name) is made fresh for each test: the -init
// option with its messages and statuses, and the system token made at start.
#include "trov/binary_test_support.h"

#include "tests/harness/trov_process.h"

#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"

#include <crypt.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using trov_test::Outcome;

// An address of this checkout's own, so that checkouts testing at once keep to their servers.
std::string spareAddress() {
  // Both octets stay within 1 to 250, clear of 0 and 255: h = 1003 gives 1003 % 250 + 1 = 4 and
  // 1003 / 250 % 250 + 1 = 5.
  std::size_t h = std::hash<std::string>{}(rowkit::testing::repoRoot());
  return fmt::format("127.78.{}.{}", h % 250 + 1, h / 250 % 250 + 1);
}

// Built on first use and shared by the whole suite, which starts it before its first test and
// stops it after its last.
const rowkit::testing::ServerInstance& spare() {
  static const rowkit::testing::ServerInstance instance(spareAddress(), "var/mariadb-startup");
  return instance;
}

// Compared with the program's whole standard error, so a change to the text raised by
// `initAccount` must be repeated here.
const std::string kInitError = "invalid value for '-init', must be '<name>:<login>:<password>'";

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// `crypt_r` reads the method, cost and salt from the front of the stored hash, so hashing the
// right password again gives the same string. A null result counts as no match.
bool matches(const std::string& hash, const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  const char* again = crypt_r(password.c_str(), hash.c_str(), data.get());
  return again && hash == again;
}

// Each test gets a new fixture, and with it a fresh temporary directory and an empty database.
// Within one test the database lives on, so a later `run` or `serveAndStop` sees the rows that
// earlier ones left. `run` reads the `service.yaml` written here, while `serveAndStop` builds a
// configuration of its own for the same server.
class Startup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { spare().start(); }
  static void TearDownTestSuite() { spare().stop(); }

  void SetUp() override {
    // No database is named yet, because "trov" is dropped and created over this connection; `db_`
    // is opened only once it exists.
    rowkit::DSN server{.Host = spare().address(), .User = "trov", .Pass = rowkit::testing::serverPass()};
    auto admin = server.Connect("mysql");
    admin->Exec("DROP DATABASE IF EXISTS trov");
    admin->Exec("CREATE DATABASE trov CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    server.Name = "trov";
    db_ = server.Connect("mysql");
    writeConfig(rowkit::testing::serverPass());
  }

  void writeConfig(const std::string& dbPass) {
    // Opening the stream truncates the file, so a second call replaces the whole configuration.
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the program is started.
    std::ofstream(dir_.path() / "service.yaml") << "token_seed: 00112233445566778899AABBCCDDEEFF\n"
                                                << "db_host: " << spare().address() << "\n"
                                                << "db_pass: '" << dbPass << "'\n"
                                                << "upload_cfg: {queue: queue, store: store}\n"
                                                << "logging: {path: logs}\n";
  }

  Outcome run(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-conf", "service.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    return trov_test::runTrov(dir_.path(), args);
  }
  std::string logDir() const { return (dir_.path() / "logs").string(); }
  std::string logText() const { return trov_test::slurp(dir_.path() / "logs" / "log"); }
  std::string moreInfo() const { return "for more info, see '" + logDir() + "'\n"; }

  rowkit::Records rows(const std::string& query) { return rowkit::FetchRows(db_->Query(query)); }

  // Starts the service on the spare server and a free port until it answers, then stops it
  // with SIGTERM; keeps its log for `servedLog_`. With `timeZone` the service runs in that zone
  // instead of the test's, which is the server's.
  Outcome serveAndStop(const std::optional<std::string>& timeZone = std::nullopt) {
    trov::blackbox::Config config;
    config.set("token_seed", "00112233445566778899AABBCCDDEEFF")
        .set("db_host", spare().address())
        .set("db_pass", "'" + rowkit::testing::serverPass() + "'");
    if (timeZone) config.timeZone(*timeZone);
    trov::blackbox::TrovProcess trov(config);
    Outcome r;
    // The process is stopped before its output and log are read, so they hold everything it wrote,
    // including what it wrote while stopping.
    r.status = trov.stop();
    r.out = trov.out();
    r.err = trov.err();
    servedLog_ = trov.log();
    // The port is known only from the running process, so the line expected from `serveHTTP` is
    // put together here for the tests to compare.
    startLine_ = fmt::format("trov: port={}; log={}", trov.port(), trov.logDir().string());
    return r;
  }

  // The lines of `out` that are not the schema's "init table: " lines.
  static std::vector<std::string> otherLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("init table: ")) lines.push_back(line);
    }
    return lines;
  }

  trov_test::TempDir dir_;
  std::unique_ptr<rowkit::Pool> db_;
  std::string servedLog_;
  std::string startLine_;
};

TEST_F(Startup, InitRefusalsPrintTheirMessageAndEndWithOne) {
  // The first three values split into three parts and reach `UpsertClient`, whose refusals print
  // one line and are not logged. Those with another number of parts raise in `initAccount`, and
  // the overlong name fails in the database; these are logged, and their output ends with the
  // pointer to the log directory. The 7-byte password is one short of the minimum.
  struct Case {
    const char* name;
    std::string value;
    std::string err;       // standard error, exactly
    bool logged;           // the error is in the log file with its call stack
  } cases[] = {
      {"login not a number", "管理员:abc:secret123", "invalid user id 'abc'\n", false},
      {"empty login", "管理员::secret123", "invalid user id ''\n", false},
      {"7-byte password", "管理员:13800138000:1234567", "password must be at least 8 characters\n", false},
      {"two parts", "管理员:13800138000", kInitError + "\n" + moreInfo(), true},
      {"no ':'", "管理员", kInitError + "\n" + moreInfo(), true},
      {"four parts: a ':' in the password", "管理员:13800138000:pass:word1", kInitError + "\n" + moreInfo(), true},
      {"a name the account cannot hold", std::string(33, 'n') + ":13800138000:secret123",
       "Error 1406 (22001): Data too long for column 'name' at row 1\n" + moreInfo(), true},
  };
  for (const auto& c : cases) {
    Outcome r = run({"-init", c.value});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // The schema is set up before the option is handled, so its "init table: " lines are expected
    // even when the value is refused.
    EXPECT_TRUE(otherLines(r.out).empty()) << c.name << ": " << r.out;
    std::string message = c.err.substr(0, c.err.find('\n'));
    std::string log = logText();
    // The text before and after the message ties the match to an error record that carries a call
    // stack, not to a mention of the message elsewhere.
    auto at = log.find(": " + message + "\n  callstack:\n  - (");
    EXPECT_EQ(at != std::string::npos, c.logged) << c.name << ": " << log;
    EXPECT_EQ(log.find("secret123"), std::string::npos) << c.name << ": the password stays out of the log";
  }
  // Checked after all the cases, so it shows that none of them left an account behind.
  EXPECT_TRUE(rows("SELECT login FROM client").empty());
  EXPECT_TRUE(rows("SELECT id FROM tokens").empty()) << "-init ends before housekeeping";
}

TEST_F(Startup, InitCreatesAnAdministratorThenUpdatesRoleAndPassword) {
  Outcome r = run({"-init", "管理员:13800138000:secret123"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(otherLines(r.out), std::vector<std::string>{"user '13800138000' created/updated"});
  // `otherLines` drops the schema's lines and with them the order; this checks that the message
  // comes last and ends with a newline.
  EXPECT_TRUE(r.out.ends_with("user '13800138000' created/updated\n"));
  auto created = rows("SELECT ident,login,role,status,name,password FROM client");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Str("login"), "13800138000");
  EXPECT_EQ(created[0].Str("name"), "管理员");
  EXPECT_EQ(created[0].Int("role"), std::int64_t{1} << 40);
  EXPECT_EQ(created[0].Int("status"), 0);
  EXPECT_TRUE(created[0].Str("ident").starts_with("ff"));
  // The prefix marks a bcrypt hash of cost 10. The salt differs from run to run, so the password
  // is checked by hashing it again, not by comparing with a fixed string.
  EXPECT_TRUE(created[0].Str("password").starts_with("$2b$10$"));
  EXPECT_TRUE(matches(created[0].Str("password"), "secret123"));
  EXPECT_TRUE(rows("SELECT id FROM tokens").empty()) << "-init ends before housekeeping";

  // Gives the account two other role bits and not bit 40, so the next run must replace the role.
  // Merely adding the administrator bit would leave bits 40, 41 and 46 set and fail the check
  // below.
  db_->Exec("UPDATE client SET role=? WHERE login=13800138000", (std::int64_t{1} << 41) | (std::int64_t{1} << 46));
  r = run({"-init", "别的名字:13800138000:new-secret"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(otherLines(r.out), std::vector<std::string>{"user '13800138000' created/updated"});
  auto updated = rows("SELECT ident,login,role,status,name,password FROM client");
  ASSERT_EQ(updated.size(), 1u);
  // The same `ident` in a single row shows that the account was updated, not deleted and made
  // again. The name given the second time is ignored: the first one stays.
  EXPECT_EQ(updated[0].Str("ident"), created[0].Str("ident"));
  EXPECT_EQ(updated[0].Str("name"), "管理员");
  EXPECT_EQ(updated[0].Int("role"), std::int64_t{1} << 40);
  EXPECT_TRUE(matches(updated[0].Str("password"), "new-secret"));
  EXPECT_FALSE(matches(updated[0].Str("password"), "secret123"));
}

TEST_F(Startup, EachStartMakesTheSystemTokenAndEndsTheOneBefore) {
  Outcome first = serveAndStop();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(otherLines(first.out), std::vector<std::string>{startLine_}) << first.out;
  // Read after the service has stopped: a clean stop leaves the system token in place and still
  // valid for more than 29 days. It is the next start that ends it.
  auto sessions = rows("SELECT id,app,login,name,valid FROM tokens");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Str("login"), "3333333333");
  EXPECT_EQ(sessions[0].Str("app"), "");
  EXPECT_EQ(sessions[0].Str("name"), "");
  EXPECT_GT(sessions[0].Int("valid"), unixNow() + 29 * 86400);

  Outcome second = serveAndStop();
  EXPECT_EQ(second.status, 0) << second.err;
  // Looks the first token up by its id, since the second start has added a row with the same
  // login.
  auto ended = rows(fmt::format("SELECT valid FROM tokens WHERE id={}", sessions[0].Str("id")));
  ASSERT_EQ(ended.size(), 1u);
  // The clock is read after the second process has ended, so a token ended during its start has a
  // time no later than this, even within the same second.
  EXPECT_LE(ended[0].Int("valid"), unixNow()) << "the previous process's system token ended";
  auto live = rows(fmt::format("SELECT login FROM tokens WHERE valid>{}", unixNow()));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Str("login"), "3333333333");
}

TEST_F(Startup, DatabaseFailureWhileLoadingGoesToTheLogFile) {
  // Replaces the good configuration from `SetUp`, so the connection is refused inside the `initDB`
  // hook, before `-init` is handled.
  writeConfig("not-the-password");
  Outcome r = run({"-init", "管理员:13800138000:secret123"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "") << "the log writer exists by then";
  // `proc` prints a line before it runs each schema file, so empty output shows that the failure
  // came before the schema.
  EXPECT_EQ(r.out, "");
  std::string log = logText();
  EXPECT_NE(log.find("Access denied for user 'trov'"), std::string::npos) << log;
  EXPECT_NE(log.find("\n  callstack:\n  - ("), std::string::npos) << log;
}

TEST_F(Startup, RefusedSystemTokenIsLoggedAndTheStartGoesOn) {
  // The schema and a trigger that refuses every session row.
  ASSERT_EQ(run({"-init", "x:not-a-login:secret123"}).status, 1);
  db_->Exec(
      "CREATE TRIGGER refuse_tokens BEFORE INSERT ON tokens FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='sessions refused'");
  Outcome r = serveAndStop();
  // The trigger outlives the schema set-up of this second start, so the insert of the system token
  // fails; the service must still come up, answer and stop with status 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string log = servedLog_;
  // Error 1644 is what the server reports for a SIGNAL that nothing handles, here with the
  // trigger's own SQLSTATE and text.
  EXPECT_NE(log.find(": Error 1644 (45000): sessions refused\n  callstack:\n  - ("), std::string::npos) << log;
  EXPECT_TRUE(rows("SELECT id FROM tokens").empty());
}

// The service started in a zone other than the database server's logs an error naming both
// offsets and zones, and goes on serving; started in the server's zone it logs nothing of it.
TEST_F(Startup, ATimeZoneOtherThanTheDatabasesIsLoggedAndTheStartGoesOn) {
  // Asks the server for the same three values as `checkTimeZone`, so the expected text follows
  // whatever zone the test machine is in.
  auto server = rows("SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW()) AS utc_offset, @@time_zone AS zone, "
                     "@@system_time_zone AS system_zone");
  ASSERT_EQ(server.size(), 1u);
  const std::int64_t serverOffset = server[0].Int("utc_offset");
  // The sign is split off so that the divisions work on a positive number: -12600 gives 12600 /
  // 3600 = 3 and 12600 / 60 % 60 = 30, so "-03:30".
  std::int64_t magnitude = std::abs(serverOffset);
  const std::string serverOffsetText =
      fmt::format("{}{:02}:{:02}", serverOffset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  std::string serverZone = server[0].Str("zone");
  if (serverZone == "SYSTEM") serverZone += ", " + server[0].Str("system_zone");
  // A zone whose offset the server's is not.
  const bool serverAtUtc = serverOffset == 0;
  const std::string zone = serverAtUtc ? "Asia/Kolkata" : "UTC";
  // Neither zone has daylight saving time, so these texts hold all year round.
  const std::string serviceAt = serverAtUtc ? "UTC+05:30 (TZ=Asia/Kolkata, IST)" : "UTC+00:00 (TZ=UTC, UTC)";

  struct Case {
    const char* name;
    std::optional<std::string> zone;
    std::vector<std::string> logged;  // the records of the time zones
  } cases[] = {
      {"the server's zone", std::nullopt, {}},
      {"another zone", zone,
       {"time zones differ: the service runs at " + serviceAt + ", the database at UTC" + serverOffsetText + " (" +
        serverZone + "); times the database stamps are off by the difference"}},
  };
  // Both cases use one database, so the second start also runs against a schema and tables that
  // are already filled.
  for (const auto& c : cases) {
    Outcome r = serveAndStop(c.zone);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    std::vector<std::string> logged;
    // Other records may be in the log; only those that speak of time zones are compared, and an
    // empty list means that none was written.
    for (const std::string& message : trov::blackbox::logMessages(servedLog_)) {
      if (message.find("time zone") != std::string::npos) logged.push_back(message);
    }
    EXPECT_EQ(logged, c.logged) << c.name << ":\n" << servedLog_;
  }
}

}  // namespace
