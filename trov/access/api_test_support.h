// Support of the suites of the access APIs: the handlers on a real HTTP server on loopback over
// this binary's test database, accounts made by SQL, and replies read as envelopes.
//
//   class Logins : public trov_test::AccessApis {};           // a suite over every access API
//   auto reply = call("POST", "/api/login", form({{"user", "13800000001"}, {"pass", "pw"}}));
#pragma once

#include "kestlib/caller.h"
#include "platform/httpc/url.h"
#include "restle/testing/server.h"
#include "trov/access/account.h"
#include "trov/access/apis.h"
#include "trov/access/bcrypt.h"
#include "trov/access/envelope_test_support.h"
#include "trov/access/session_test_support.h"
#include "trov/conf.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trov_test {

// An account as a test arranges it.
struct Account {
  std::uint64_t login = 0;
  kestlib::Role role;
  std::string password;  // the clear text, hashed at cost 4; empty: no hash stored
  int status = 0;
  std::string name = "账户";
  std::optional<std::string> avatar;  // the stored bytes; none: NULL
  std::string storedHash;             // stored as it is when not empty, instead of a hash
};

class AccessApis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    openService();
    trov::initAccounts({.cacheClock = cacheNow});
    kestlib::setTokenCheck([](std::string_view t) {
      auto [caller, name] = trov::chkToken(t);
      return kestlib::Caller{caller, std::move(name)};
    });
    server_ = new restle::testing::LoopbackServer;
    restle::RouteTables tables{&server_->router()};
    trov::initApiLogin(tables);
    trov::initApiToken(tables);
    trov::initApiLogout(tables);
    trov::initApiSetPassword(tables);
    trov::initApiAuth(tables);
    trov::initApiAccess(tables);
    trov::initApiRoles(tables);
    trov::initApiUIMenu(tables);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    trov::db->Exec("DELETE FROM tokens");
    trov::db->Exec("DELETE FROM client");
    trov::cfg.DevAuth.clear();
    trov::cfg.DemoUsers.clear();
    trov::cfg.cidrs = {};
    trov::cfg.cidrs.add(platform::net::Network::parse("127.0.0.0/8"));
    trov::cfg.cidrs.add(platform::net::Network::parse("::1/128"));
  }

  static std::string addAccount(const Account& a) {
    std::string hash = !a.storedHash.empty() ? a.storedHash : a.password.empty() ? "" : trov::bcryptHash(a.password, 4);
    std::string ident = identOf(a.login);
    rowkit::Value avatar;
    if (a.avatar) avatar = rowkit::Bytes{*a.avatar};
    trov::db->Exec("INSERT INTO client (ident,login,role,status,name,password,avatar) VALUES (?,?,?,?,?,?,?)", ident,
                   a.login, a.role.bits(), a.status, a.name, hash, avatar);
    return ident;
  }

  // One exchange; a body goes out as a URL-encoded form.
  static Envelope call(std::string_view method, std::string_view target, std::string_view body = {},
                       platform::httpc::Headers headers = {}) {
    return exchange(*server_, method, target, body, std::move(headers));
  }

  // The token of a password login of `login`; fails the test when refused.
  static std::string login(std::uint64_t login, const std::string& pass, const std::string& extra = "") {
    Envelope e = call("POST", "/api/login", form({{"user", std::to_string(login)}, {"pass", pass}}) + extra);
    EXPECT_EQ(e.code, 200) << e.body;
    if (e.code != 200) return "";
    return std::string(e.data.at("token").as_string());
  }

  static inline restle::testing::LoopbackServer* server_ = nullptr;
};

}  // namespace trov_test
