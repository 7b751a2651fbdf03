/*
 * Gives tests a database of their own on a running server and drops it afterwards. An
 * administrative pool, opened without a database, creates and drops it, while a second pool made
 * on demand serves the tests. The process's zone is settled first and compared with the server's,
 * and a mismatch stops the setup. Server instances are started and stopped through a shell command
 * built from quoted parts.
 */
#include "rowkit/testing/test_db.h"

#include "platform/stack/stack.h"
#include "rowkit/operator.h"
#include "rowkit/rows.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <ostream>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace rowkit::testing {
namespace {

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
      // added and the word reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A database name of letters, digits and underscores, unique to this process.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  std::string program = program_invocation_short_name;
  std::string cleaned;
  for (char c : program) cleaned += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // Database names may have 64 characters. The prefix takes 9, this part 30, the underscores 3, a
  // process id up to 7 and the clock 5, which leaves 10 for the counter.
  if (cleaned.size() > 30) cleaned.resize(30);
  return fmt::format("trovtest_{}_{}_{}_{}", cleaned, ::getpid(), std::time(nullptr) % 100000, counter++);
}

void useFixedZone() {
  if (!std::getenv("TZ")) ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
}

// Positive east of UTC, such as 28800 at +08:00, the same sign as the server's difference below.
std::int64_t localOffsetSeconds() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_gmtoff;
}

}  // namespace

std::string serverHost() { return envOr("TROV_TEST_DB_HOST", "127.0.0.2"); }
std::string serverPass() { return envOr("TROV_TEST_DB_PASS", "trov"); }
std::string repoRoot() { return envOr("TROV_ROOT", TROV_SOURCE_ROOT); }

TestDatabase::TestDatabase(std::string host, std::string pass)
    : host_(std::move(host)), pass_(std::move(pass)), name_(uniqueName()) {
  useFixedZone();
  // No database name here: it does not exist yet.
  DSN server{.Host = host_, .User = "trov", .Pass = pass_};
  admin_ = server.Connect("mysql");
  std::int64_t serverOffset = 0;
  Scan(admin_->QueryRow("SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW())"), serverOffset);
  // Checked before the CREATE: a constructor that raises runs no destructor, so a database made
  // earlier would stay behind.
  if (serverOffset != localOffsetSeconds()) {
    throw platform::stack::TracedError(fmt::format(
        "the server at {} runs {} s east of UTC, this process {} s: start both with the same TZ", host_,
        serverOffset, localOffsetSeconds()));
  }
  admin_->Exec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", name_));
}

TestDatabase::~TestDatabase() {
  // The tests' pool goes before the database it is connected to.
  pool_.reset();
  // An exception leaving a destructor would end the process, so a failed drop is only reported.
  try {
    admin_->Exec(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
  } catch (const std::exception& e) {
    fmt::print(stderr, "dropping test database {}: {}\n", name_, e.what());
  }
}

DSN TestDatabase::dsn() const { return DSN{.Host = host_, .User = "trov", .Pass = pass_, .Name = name_}; }

Pool& TestDatabase::pool() {
  if (!pool_) pool_ = dsn().Connect("mysql");
  return *pool_;
}

TestDatabase& database() {
  // If the constructor raises, the static stays unmade and the next call tries again.
  static TestDatabase shared;
  return shared;
}

ServerInstance::ServerInstance(std::string address, std::string folder)
    : address_(std::move(address)), folder_(std::move(folder)) {}

void ServerInstance::start() const { run("start"); }
void ServerInstance::stop() const { run("stop"); }

void ServerInstance::run(const char* command) const {
  std::string line = fmt::format("TROV_MARIADB_ADDR={} TROV_MARIADB_DIR={} TROV_DB_PASS={} {} {} >&2",
                                 shellQuoted(address_), shellQuoted(folder_), shellQuoted(serverPass()),
                                 shellQuoted(repoRoot() + "/scripts/services"), command);
  // This is the wait status, not the exit code: a script that exits with 1 gives 256.
  int status = std::system(line.c_str());
  if (status != 0) throw platform::stack::TracedError(fmt::format("scripts/services {} failed ({})", command, status));
}

}  // namespace rowkit::testing

namespace rowkit {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Value.
void PrintTo(const Value& value, std::ostream* out) {
  std::visit(
      [out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          *out << "NULL";
        } else if constexpr (std::is_same_v<T, std::string>) {
          *out << '"' << v << '"';
        } else if constexpr (std::is_same_v<T, Bytes>) {
          *out << "bytes:";
          // Unsigned, so that a byte such as 0xff prints as ff and not as a negative number.
          for (unsigned char c : v.data) *out << fmt::format("{:02x}", c);
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          *out << "time:" << v.time_since_epoch().count() << "us";
        } else {
          *out << v;
        }
      },
      value.get());
}

}  // namespace rowkit
