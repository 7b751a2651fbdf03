// The account lookup and the administrator account of -init against the private server.
#include "trov/access/user.h"

#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "trov/store.h"

#include <crypt.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using kestlib::Role;

// The database is set up once for the suite and the client table is emptied before each test, so a
// test may count all rows of the table as its own. What the setup prints is captured and dropped.
class Accounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& base = rowkit::testing::database();
    testing::internal::CaptureStdout();
    trov::InitDB(base.host(), base.pass(), base.name());
    testing::internal::GetCapturedStdout();
  }
  void SetUp() override { trov::db->Exec("DELETE FROM client"); }

  struct Printed {
    int status = -1;
    std::string out;
    std::string err;
  };
  static Printed upsert(const std::string& name, const std::string& login, const std::string& password) {
    Printed p;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // GoogleTest allows one capture of a stream at a time. If the upsert throws, both captures
    // must be ended before the exception goes on, or the next test to start one would abort the
    // run.
    try {
      p.status = trov::UpsertClient(name, login, password);
    } catch (...) {
      testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      throw;
    }
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
  }
  static rowkit::Records accounts() {
    return rowkit::FetchRows(trov::db->Query("SELECT ident,login,role,status,name,password FROM client ORDER BY login"));
  }
};

// True when `hash` is the bcrypt hash of `password`.
bool matches(const std::string& hash, const std::string& password) {
  // `crypt_data` takes up tens of kilobytes, so it goes on the heap.
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting: `crypt_r` takes method, cost and salt from its start.
  // The same password then gives the same text again, salt included. A null result means failure
  // and counts as no match.
  const char* again = crypt_r(password.c_str(), hash.c_str(), data.get());
  return again && hash == again;
}

TEST_F(Accounts, GetUserReadsTheAccountOrNothing) {
  trov::db->Exec("INSERT INTO client (ident,login,role,status,name) VALUES (?,?,?,?,?)", std::string(32, 'a'),
                 13800000001, kestlib::RoleAdmin.bits() | kestlib::RoleCustomer.bits(), 1, "张三");
  // The role is ~(2^40 - 1), which as a signed 64-bit value is -1099511627776, and the column
  // holds it so. The status is left out and is expected to come back as 0.
  trov::db->Exec("INSERT INTO client (ident,login,role,name) VALUES (?,?,?,?)", std::string(32, 'b'), 13800000002,
                 static_cast<std::int64_t>(~((std::uint64_t{1} << 40) - 1)), "系统");
  struct Case {
    const char* name;
    std::uint64_t login;
    trov::UserInfo user;
  } cases[] = {
      {"disabled account with two roles", 13800000001,
       {std::string(32, 'a'), kestlib::RoleAdmin | kestlib::RoleCustomer, 1, "张三"}},
      {"every high bit, the sign bit included", 13800000002, {std::string(32, 'b'), Role(~((std::uint64_t{1} << 40) - 1)), 0, "系统"}},
      {"no account", 13800000003, {}},
  };
  for (const auto& c : cases) {
    trov::UserInfo u = trov::GetUser(c.login, *trov::db);
    EXPECT_EQ(u.ident, c.user.ident) << c.name;
    EXPECT_EQ(u.role, c.user.role) << c.name;
    EXPECT_EQ(u.status, c.user.status) << c.name;
    EXPECT_EQ(u.name, c.user.name) << c.name;
  }
  // Inside a transaction as well.
  auto [tx, finish] = rowkit::Begin(*trov::db);
  EXPECT_EQ(trov::GetUser(13800000001, tx).name, "张三");
  finish();
}

TEST_F(Accounts, UpsertClientRefusesBadLoginsAndShortPasswords) {
  // Each case has a single fault, so the message shows which check refused it. Signs and spaces
  // are refused like letters, and the login of twenty nines is beyond 64 bits, whose largest value
  // is 18446744073709551615. Password length counts bytes: 密码 is two characters of three bytes
  // each, so 6, short of 8.
  struct Case {
    const char* login;
    const char* password;
    const char* err;
  } cases[] = {
      {"abc", "secret123", "invalid user id 'abc'\n"},
      {"", "secret123", "invalid user id ''\n"},
      {"1380013800a", "secret123", "invalid user id '1380013800a'\n"},
      {" 13800138000", "secret123", "invalid user id ' 13800138000'\n"},
      {"-13800138000", "secret123", "invalid user id '-13800138000'\n"},
      {"+13800138000", "secret123", "invalid user id '+13800138000'\n"},
      {"0", "secret123", "invalid user id '0'\n"},
      {"1099511627776", "secret123", "invalid user id '1099511627776'\n"},  // 2^40: no session could keep it
      {"99999999999999999999", "secret123", "invalid user id '99999999999999999999'\n"},
      {"13800138000", "1234567", "password must be at least 8 characters\n"},
      {"13800138000", "", "password must be at least 8 characters\n"},
      {"13800138000", "密码", "password must be at least 8 characters\n"},  // 6 bytes
  };
  for (const auto& c : cases) {
    Printed p = upsert("管理员", c.login, c.password);
    EXPECT_EQ(p.status, 1) << c.login << "/" << c.password;
    EXPECT_EQ(p.err, c.err) << c.login << "/" << c.password;
    EXPECT_EQ(p.out, "") << c.login << "/" << c.password;
  }
  EXPECT_TRUE(accounts().empty());
}

TEST_F(Accounts, UpsertClientCreatesThenUpdatesRoleAndPasswordOnly) {
  Printed p = upsert("管理员", "13800138000", "12345678");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "user '13800138000' created/updated\n");
  EXPECT_EQ(p.err, "");
  rowkit::Records rows = accounts();
  ASSERT_EQ(rows.size(), 1u);
  std::string ident = rows[0].Str("ident");
  EXPECT_EQ(ident.size(), 32u);
  EXPECT_TRUE(ident.starts_with("ff")) << ident;
  EXPECT_EQ(ident.find_first_not_of("0123456789abcdef"), std::string::npos) << ident;
  EXPECT_EQ(rows[0].Str("name"), "管理员");
  EXPECT_EQ(rows[0].Int("role"), std::int64_t{1} << 40);
  EXPECT_EQ(rows[0].Int("status"), 0);
  std::string hash = rows[0].Str("password");
  // A bcrypt hash has 60 characters: the 7 of "$2b$10$", where 10 is the cost, then 22 of salt and
  // 31 of digest.
  EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(matches(hash, "12345678"));
  EXPECT_FALSE(matches(hash, "12345679"));

  // Changed elsewhere, then -init again with another name and password.
  trov::db->Exec("UPDATE client SET role=?, status=1 WHERE login=13800138000",
                 kestlib::RoleManager.bits() | kestlib::RoleCustomer.bits());
  // Role, status and name now all differ from what this call would store for a new account. The
  // role must go back to administrator alone, while status 1 stays: the command does not enable a
  // disabled account. The new name is ignored.
  p = upsert("另一个名字", "13800138000", "another-password");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "user '13800138000' created/updated\n");
  rows = accounts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str("ident"), ident);
  EXPECT_EQ(rows[0].Str("name"), "管理员");
  EXPECT_EQ(rows[0].Int("role"), std::int64_t{1} << 40);
  EXPECT_EQ(rows[0].Int("status"), 1) << "only role and password change";
  EXPECT_TRUE(matches(rows[0].Str("password"), "another-password"));
  EXPECT_FALSE(matches(rows[0].Str("password"), "12345678"));
  // The 22 characters after the 7 of the prefix are the salt, so a difference here shows that the
  // hash was not made with the old one.
  EXPECT_NE(rows[0].Str("password").substr(7, 22), hash.substr(7, 22)) << "a fresh salt";

  // A second account beside it.
  p = upsert("运维", "13900139000", "abcdefgh");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(accounts().size(), 2u);
}

TEST_F(Accounts, DatabaseRefusalRaises) {
  // The name column holds 32 characters.
  EXPECT_THROW(upsert(std::string(33, 'n'), "13800138000", "12345678"), rowkit::DbError);
  // One character too many makes the insert fail rather than cut the name, and no row is left
  // behind. The exception reaches the test because `upsert` rethrows it.
  EXPECT_TRUE(accounts().empty());
}

}  // namespace
