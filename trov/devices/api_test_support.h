// Support of the device API tests: the service's database on this binary's test database, the
// APIs on a real HTTP server on loopback, real sessions of accounts with chosen roles, and calls
// with their parsed envelopes.
//
//   class Registry : public trov_test::DeviceApis { ... };   // SetUpTestSuite registers the APIs
//   auto r = call("GET", "/api/kestid?t=" + token(kestlib::RoleAdmin));
#pragma once

#include "trov/access/tokens.h"
#include "trov/store.h"

#include "kestlib/caller.h"
#include "kestlib/role.h"
#include "restle/testing/server.h"
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "token/token.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace trov_test {

class DeviceApis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& base = rowkit::testing::database();
    ::testing::internal::CaptureStdout();
    trov::InitDB(base.host(), base.pass(), base.name());
    ::testing::internal::GetCapturedStdout();
    token::Start();
    trov::initSessions();
    kestlib::setTokenCheck([](std::string_view t) {
      auto [caller, name] = trov::chkToken(t);
      return kestlib::Caller{caller, std::move(name)};
    });
    server_ = new restle::testing::LoopbackServer;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    kestlib::setTokenCheck({});
  }

  // A token of a session of `login` with `role`, and its account row (unless `account` is false).
  static std::string token(kestlib::Role role, std::uint64_t login = 13800000000, bool account = true) {
    if (account) {
      trov::db->Exec("INSERT IGNORE INTO client (ident,login,name,role,status) VALUES (?,?,?,?,0)",
                     fmt::format("{:032x}", login), login, "tester", role.bits());
    }
    return trov::genToken(role, login, "tester", "*").first;
  }

  static std::int64_t count(const std::string& sql) {
    std::int64_t n = 0;
    rowkit::Scan(trov::db->QueryRow(sql), n);
    return n;
  }

  struct Reply {
    int status = 0;
    std::string body;
    boost::json::value envelope;  // null when the body is no JSON
    int code() const { return envelope.is_object() ? static_cast<int>(envelope.at("code").to_number<int>()) : -1; }
    std::string mesg() const { return envelope.is_object() ? std::string(envelope.at("mesg").as_string()) : ""; }
    const boost::json::value& data() const { return envelope.at("data"); }
  };

  // A call; `form` goes as a URL-encoded body.
  static Reply call(std::string_view method, std::string_view target, const std::string& form = {}) {
    platform::httpc::Headers headers;
    if (!form.empty()) headers.add("Content-Type", "application/x-www-form-urlencoded");
    auto r = server_->call(method, target, headers, form);
    Reply reply{r.status, r.body, nullptr};
    boost::system::error_code ec;
    reply.envelope = boost::json::parse(r.body, ec);
    if (ec) reply.envelope = nullptr;
    return reply;
  }

  static inline restle::testing::LoopbackServer* server_ = nullptr;
};

}  // namespace trov_test
