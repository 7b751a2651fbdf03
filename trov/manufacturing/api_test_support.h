// Support of the catalogue API tests: the APIs on a real HTTP server on loopback, real
// sessions of accounts with chosen roles, and calls with their parsed envelopes.
//
//   trov_test::CatalogueApis::SetUpTestSuite();       // through TEST_F fixtures deriving from it
//   auto r = call("GET", "/api/mfg/material?material=1&t=" + token(kestlib::RoleProduction));
#pragma once

#include "trov/manufacturing/apis.h"
#include "trov/manufacturing/catalogue_test_support.h"

#include "trov/access/tokens.h"

#include "kestlib/caller.h"
#include "kestlib/role.h"
#include "restle/testing/server.h"
#include "token/token.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace trov_test {

class CatalogueApis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    openCatalogue();
    token::Start();
    trov::initSessions();
    kestlib::setTokenCheck([](std::string_view t) {
      auto [caller, name] = trov::chkToken(t);
      return kestlib::Caller{caller, std::move(name)};
    });
    server_ = new restle::testing::LoopbackServer;
    trov::initApiMfgModelClass({&server_->router()});
    trov::initApiMfgMaterial({&server_->router()});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    kestlib::setTokenCheck({});
  }
  void SetUp() override { clearCatalogue(); }

  // A token of a session of `login` with `role`, and its account row.
  static std::string token(kestlib::Role role, std::uint64_t login = 13800000000) {
    trov::db->Exec("INSERT IGNORE INTO client (ident,login,name,role,status) VALUES (?,?,?,?,0)",
                   fmt::format("{:032x}", login), login, "tester", role.bits());
    return trov::genToken(role, login, "tester", "*").first;
  }

  struct Reply {
    int status = 0;
    std::string contentType;
    std::string contentEncoding;
    std::string body;  // gunzipped when the reply came compressed
    boost::json::value envelope;  // null when the body is no JSON
    int code() const { return envelope.is_object() ? static_cast<int>(envelope.at("code").to_number<int>()) : -1; }
    std::string mesg() const { return envelope.is_object() ? std::string(envelope.at("mesg").as_string()) : ""; }
    const boost::json::value& data() const { return envelope.at("data"); }
  };

  // A form POST of `form` (URL-encoded "a=1&b=2").
  static Reply post(std::string_view target, const std::string& form) {
    return call("POST", target, form, "application/x-www-form-urlencoded");
  }

  static Reply call(std::string_view method, std::string_view target, const std::string& body = {},
                    const std::string& contentType = {}, platform::httpc::Headers headers = {}) {
    if (!contentType.empty()) headers.add("Content-Type", contentType);
    auto r = server_->call(method, target, headers, body);
    Reply reply{r.status, r.headers.get("Content-Type"), r.headers.get("Content-Encoding"), r.body, nullptr};
    if (reply.contentEncoding == "gzip") reply.body = restle::testing::gunzip(r.body);
    boost::system::error_code ec;
    reply.envelope = boost::json::parse(r.body, ec);
    if (ec) reply.envelope = nullptr;
    return reply;
  }

  static inline restle::testing::LoopbackServer* server_ = nullptr;
};

}  // namespace trov_test
