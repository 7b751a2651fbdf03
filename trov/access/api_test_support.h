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

namespace bj = boost::json;

// One reply: its HTTP status and headers, and the envelope read from its body.
struct Envelope {
  int status = 0;
  platform::httpc::Headers headers;
  std::string body;
  int code = -1;
  bj::value data;
  std::string mesg;
};

// A URL-encoded form (or query) of `fields`, in order.
inline std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += platform::httpc::escape(name) + "=" + platform::httpc::escape(value);
  }
  return out;
}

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

// The ident that `addAccount` gives the account of `login`.
inline std::string identOf(std::uint64_t login) { return fmt::format("ff{:030x}", login); }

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
    if (!body.empty()) headers.add("Content-Type", "application/x-www-form-urlencoded");
    auto reply = server_->call(method, target, headers, body);
    Envelope e{reply.status, reply.headers, reply.body};
    try {
      bj::object envelope = bj::parse(reply.body).as_object();
      e.code = static_cast<int>(envelope.at("code").as_int64());
      e.data = envelope.at("data");
      e.mesg = std::string(envelope.at("mesg").as_string());
    } catch (const std::exception&) {
      // Not an envelope: the test looks at the body.
    }
    return e;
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
