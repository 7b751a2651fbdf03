// A database connection record, its connection text per driver, and opening a pool with it.
//
//   rowkit::DSN dsn{.Host = "127.0.0.2", .User = "trov", .Pass = pass, .Name = "trov"};
//   std::unique_ptr<rowkit::Pool> db = dsn.Connect("mysql");   // connects on first use
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace rowkit {

class Pool;

struct DSN {
  std::string Host;  // empty: 127.0.0.1
  int Port = 0;      // 0: the driver's default port
  std::string User;
  std::string Pass;
  std::string Name;  // the database
  std::map<std::string, std::string> Opts;

  // The connection text for `driver` ("mysql" or "postgres"). Adds the driver's default options
  // to `Opts` where missing. Raises "invalid DSN: missing 'user'" when `User` is empty and the
  // host is not local, and "invalid DSN: unknown driver '%s'" for any other driver name.
  std::string String(std::string_view driver);

  // A pool for `driver` with this record; it makes no connection yet. Raises the errors of
  // `String`, and for a driver or option that this build cannot serve. Only "mysql" is served,
  // always with found rows reported, client-side arguments and times read in the local zone.
  std::unique_ptr<Pool> Connect(std::string_view driver);
};

}  // namespace rowkit
