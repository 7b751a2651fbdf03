/*
 * Checks the connection texts for both drivers, the defaults written back into the record, the
 * refusals, and that opening a pool connects to nothing. Most tests walk a table of cases and
 * attach the case name to each failure. The mysql table compares the part before the options as
 * text and the options as a set, so their order plays no part there.
 */
#include "rowkit/dsn.h"

#include "rowkit/pool.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

// The part before "?" and the set of options after it.
std::pair<std::string, std::set<std::string>> splitMysql(const std::string& text) {
  // Without a "?", `q` is npos: the head is then the whole text and the set stays empty.
  auto q = text.find('?');
  std::set<std::string> options;
  std::stringstream rest(q == std::string::npos ? "" : text.substr(q + 1));
  for (std::string item; std::getline(rest, item, '&');) options.insert(item);
  return {text.substr(0, q), options};
}

TEST(DSN, MysqlTexts) {
  struct Case {
    const char* name;
    rowkit::DSN dsn;
    std::string head;
    std::set<std::string> options;
  };
  // The options that a record without any of its own ends up with; cases that set options list the
  // full expected set instead.
  const std::set<std::string> defaults = {"loc=Local", "parseTime=true"};
  Case cases[] = {
      {"full record", {.Host = "db.example", .User = "trov", .Pass = "secret", .Name = "trov"},
       "trov:secret@tcp(db.example:3306)/trov", defaults},
      {"empty user and host", {.Name = "x"}, "root@tcp(127.0.0.1:3306)/x", defaults},
      {"empty user on localhost", {.Host = "localhost"}, "root@tcp(localhost:3306)/", defaults},
      {"empty user on ::1 is bracketed", {.Host = "::1", .Name = "n"}, "root@tcp([::1]:3306)/n", defaults},
      {"IPv6 literal", {.Host = "fe80::1", .Port = 3307, .User = "u", .Name = "n"}, "u@tcp([fe80::1]:3307)/n",
       defaults},
      {"no password", {.Host = "h", .User = "u", .Name = "n"}, "u@tcp(h:3306)/n", defaults},
      {"own loc kept", {.Host = "h", .User = "u", .Name = "n", .Opts = {{"loc", "UTC"}}}, "u@tcp(h:3306)/n",
       {"loc=UTC", "parseTime=true"}},
      {"values path-escaped",
       {.Host = "h", .User = "u", .Name = "n", .Opts = {{"time_zone", "'+08:00'"}, {"x", "a/b;c,d?e f"}, {"y", "$+:=@-._~"}}},
       "u@tcp(h:3306)/n",
       {"loc=Local", "parseTime=true", "time_zone=%27+08:00%27", "x=a%2Fb%3Bc%2Cd%3Fe%20f", "y=$+:=@-._~"}},
      {"non-ASCII escaped bytewise", {.Host = "h", .User = "u", .Opts = {{"z", "表"}}}, "u@tcp(h:3306)/",
       {"loc=Local", "parseTime=true", "z=%E8%A1%A8"}},
  };
  // The reference is not const because `String` may add options to the record of the case.
  for (auto& c : cases) {
    auto [head, options] = splitMysql(c.dsn.String("mysql"));
    EXPECT_EQ(head, c.head) << c.name;
    EXPECT_EQ(options, c.options) << c.name;
  }
}

TEST(DSN, AmpersandStaysInOptionValues) {
  // Compared as one text because `splitMysql` cuts at every "&" and would break "q=a&b" into "q=a"
  // and "b". The order is fixed: `Opts` is a map, so the options come out sorted by name.
  rowkit::DSN dsn{.Host = "h", .User = "u", .Opts = {{"loc", "Local"}, {"parseTime", "true"}, {"q", "a&b"}}};
  EXPECT_EQ(dsn.String("mysql"), "u@tcp(h:3306)/?loc=Local&parseTime=true&q=a&b");
}

TEST(DSN, StringAddsDefaultsToTheCallersOptions) {
  rowkit::DSN dsn{.Host = "h", .User = "u"};
  // The returned text is dropped; this test is about what the call leaves in `Opts`.
  dsn.String("mysql");
  EXPECT_EQ(dsn.Opts, (std::map<std::string, std::string>{{"loc", "Local"}, {"parseTime", "true"}}));
  rowkit::DSN pg{.Host = "h", .User = "u"};
  pg.String("postgres");
  EXPECT_EQ(pg.Opts, (std::map<std::string, std::string>{{"sslmode", "disable"}}));
}

// Whole texts can be compared here, since the fixed fields come in a set order and the options
// follow sorted by name, "a" before "sslmode". An empty password leaves its field out, while an
// empty database name still gives "dbname=".
TEST(DSN, PostgresTexts) {
  struct Case {
    const char* name;
    rowkit::DSN dsn;
    std::string text;
  };
  Case cases[] = {
      {"full record", {.Host = "h", .User = "u", .Pass = "p", .Name = "n"},
       "host=h port=5432 user=u password=p dbname=n sslmode=disable"},
      {"defaults", {}, "host=127.0.0.1 port=5432 user=postgres dbname= sslmode=disable"},
      {"port and options unescaped", {.Host = "h", .Port = 6000, .User = "u", .Opts = {{"sslmode", "require"}, {"a", "b c"}}},
       "host=h port=6000 user=u dbname= a=b c sslmode=require"},
  };
  for (auto& c : cases) EXPECT_EQ(c.dsn.String("postgres"), c.text) << c.name;
}

// The cases also pin the order of the checks: with a remote host and no user, even the unknown
// driver "sqlite" reports the missing user. The driver cases set a user, although their empty host
// would pass as local anyway.
TEST(DSN, Refusals) {
  struct Case {
    const char* name;
    rowkit::DSN dsn;
    const char* driver;
    std::string error;
  };
  Case cases[] = {
      {"missing user, mysql", {.Host = "db.example"}, "mysql", "invalid DSN: missing 'user'"},
      {"missing user, postgres", {.Host = "10.0.0.1"}, "postgres", "invalid DSN: missing 'user'"},
      {"missing user, other driver", {.Host = "db.example"}, "sqlite", "invalid DSN: missing 'user'"},
      {"driver name is exact", {.User = "u"}, "MySQL", "invalid DSN: unknown driver 'MySQL'"},
      {"empty driver", {.User = "u"}, "", "invalid DSN: unknown driver ''"},
  };
  for (auto& c : cases) {
    try {
      c.dsn.String(c.driver);
      // Reached only when nothing was raised. By default it records the failure without throwing,
      // so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(DSN, ConnectMakesNoConnectionAndRefusesWhatItCannotServe) {
  // An address where nothing listens: opening the pool must not try it.
  rowkit::DSN dsn{.Host = "192.0.2.1", .User = "u", .Name = "n",
                  .Opts = {{"clientFoundRows", "true"}, {"interpolateParams", "true"}}};
  // The two options given and the two defaults that `String` adds make up the full served set, so
  // this call passes every option check.
  auto pool = dsn.Connect("mysql");
  // Fatal, unlike the EXPECT checks, because the next line dereferences the pool.
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->Stats().open, 0);

  struct Case {
    const char* name;
    rowkit::DSN dsn;
    const char* driver;
  };
  // Each case stops at a different point: the first inside `String`, the second at the driver
  // check after `String` has accepted it, the third on an option name that is not served, and the
  // last on a served name with another value.
  Case cases[] = {
      {"missing user", {.Host = "db.example"}, "mysql"},
      {"postgres is not built in", {.User = "u"}, "postgres"},
      {"unknown option", {.User = "u", .Opts = {{"tls", "true"}}}, "mysql"},
      {"times in another zone", {.User = "u", .Opts = {{"loc", "UTC"}}}, "mysql"},
  };
  for (auto& c : cases) EXPECT_ANY_THROW(c.dsn.Connect(c.driver)) << c.name;
}

}  // namespace
