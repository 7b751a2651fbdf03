// Test support against the private MariaDB server: a fresh database per test binary, and
// control of server instances through scripts/services.
//
//   rowkit::Pool& db = rowkit::testing::database().pool();    // dropped when the binary exits
//   rowkit::testing::ServerInstance spare("127.0.0.23", "var/mariadb-spare");  spare.stop();
#pragma once

#include "rowkit/dsn.h"
#include "rowkit/pool.h"
#include "rowkit/value.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace rowkit::testing {

// The private server's address and the password of user trov: environment TROV_TEST_DB_HOST
// (default 127.0.0.2) and TROV_TEST_DB_PASS (default "trov").
std::string serverHost();
std::string serverPass();

// The checkout's root: environment TROV_ROOT, else the source tree this helper was built from.
std::string repoRoot();

// A database with a name unique to this process, created on construction and dropped on
// destruction. Raises when the server cannot be reached or its time zone differs from the
// process's (TZ, which is set to Asia/Shanghai like scripts/test does when it is unset).
class TestDatabase {
 public:
  explicit TestDatabase(std::string host = serverHost(), std::string pass = serverPass());
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& host() const { return host_; }
  const std::string& pass() const { return pass_; }
  // User trov on this database, without options.
  DSN dsn() const;
  // One pool on this database, made on first use.
  Pool& pool();

 private:
  std::string host_;
  std::string pass_;
  std::string name_;
  std::unique_ptr<Pool> admin_;
  std::unique_ptr<Pool> pool_;
};

// The database of this test binary, made on first use and dropped when the process exits.
TestDatabase& database();

// One server instance of scripts/services: the address it listens on and its folder (relative
// to the root). The default instance is the private server; tests that stop a server use an
// instance of their own so that other users of the private server are not disturbed.
class ServerInstance {
 public:
  ServerInstance(std::string address, std::string folder);
  // Runs "scripts/services start" or "stop" for this instance; raises when it fails.
  void start() const;
  void stop() const;
  const std::string& address() const { return address_; }

 private:
  void run(const char* command) const;
  std::string address_;
  std::string folder_;
};

}  // namespace rowkit::testing

namespace rowkit {
// How test failures show a value: NULL, numbers, quoted texts, byte strings in hex, times.
void PrintTo(const Value& value, std::ostream* out);
}  // namespace rowkit
