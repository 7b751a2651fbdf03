// Support of the suites of the network views: the handlers on a real HTTP server on loopback
// over this binary's test database with the real sessions, accounts, schedulers, networks and
// grants planted by SQL, and replies read as envelopes.
//
//   class NodeViews : public trov_test::NetworkViews {};
//   std::string t = signIn(13800000001, kestlib::RoleCustomer);
//   plantNetwork({.ident = sched.ident(), .name = "B:100001", .owner = 13800000001});
//   auto reply = call("GET", "/api/ui/node?t=" + t);
#pragma once

#include "kestlib/caller.h"
#include "kestlib/http.h"
#include "kestlib/role.h"
#include "platform/httpc/url.h"
#include "restle/testing/server.h"
#include "rowkit/rowkit.h"
#include "trov/access/account.h"
#include "trov/access/envelope_test_support.h"
#include "trov/access/session_test_support.h"
#include "trov/access/tokens.h"
#include "trov/networks/apis.h"
#include "trov/store.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trov_test {

// How a request that ran `body` ends, as the request guard answers it.
inline kestlib::HttpReply answered(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return kestlib::toHttpReply(std::current_exception());
  }
  return kestlib::toHttpReply(nullptr);
}

// A row of `net_assign` as a test plants it.
struct PlantedNetwork {
  std::string ident;
  std::string name;
  std::string title;
  int valid = 1;
  std::int64_t owner = 0;
  std::string props = "{}";
  std::string created;  // empty: now
};

class NetworkViews : public ::testing::Test {
 protected:
  // Serves the handlers that `init` registers.
  static void startService(const std::function<void(const restle::RouteTables&)>& init) {
    openService();
    trov::initAccounts();
    kestlib::setTokenCheck([](std::string_view t) {
      auto [caller, name] = trov::chkToken(t);
      return kestlib::Caller{caller, std::move(name)};
    });
    server_ = new restle::testing::LoopbackServer;
    init({&server_->router()});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    for (const char* table : {"tokens", "client", "scheduler", "net_assign", "net_auth"}) {
      trov::db->Exec(std::string("DELETE FROM ") + table);
    }
  }

  // An account of `login` with `role` (its ident `identOf(login)`).
  static std::string addAccount(std::uint64_t login, kestlib::Role role = {}, const std::string& name = "账户") {
    std::string ident = identOf(login);
    trov::db->Exec("INSERT INTO client (ident,login,role,name) VALUES (?,?,?,?)", ident, login, role.bits(), name);
    return ident;
  }
  // The access token of a new session of the account of `login`, made when missing.
  static std::string signIn(std::uint64_t login, kestlib::Role role = {}, const std::string& name = "账户") {
    trov::db->Exec("INSERT IGNORE INTO client (ident,login,role,name) VALUES (?,?,?,?)", identOf(login), login,
                   role.bits(), name);
    return trov::genToken(role, login, name, "*").first;
  }
  static void plantNetwork(const PlantedNetwork& n) {
    if (n.created.empty()) {
      trov::db->Exec("INSERT INTO net_assign (ident,name,title,valid,owner,props) VALUES (?,?,?,?,?,?)", n.ident, n.name,
                     n.title, n.valid, n.owner, n.props);
    } else {
      trov::db->Exec("INSERT INTO net_assign (ident,name,title,valid,owner,props,created) VALUES (?,?,?,?,?,?,?)",
                     n.ident, n.name, n.title, n.valid, n.owner, n.props, n.created);
    }
  }
  static void grant(std::uint64_t login, const std::string& spec) {
    trov::db->Exec("INSERT INTO net_auth (ident,spec) VALUES (?,?)", identOf(login), spec);
  }

  // One exchange; a body goes out as a URL-encoded form.
  static Envelope call(std::string_view method, std::string_view target, std::string_view body = {},
                       platform::httpc::Headers headers = {}) {
    return exchange(*server_, method, target, body, std::move(headers));
  }

  static inline restle::testing::LoopbackServer* server_ = nullptr;
};

}  // namespace trov_test
