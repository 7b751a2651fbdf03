/*
 * Calls the service's own handlers over loopback HTTP and checks status, headers and JSON envelope
 * of their replies. The fixture's tests share one server whose route table is filled once, while
 * the allowed networks in cfg and the map behind guiVersions() are process-wide and set afresh
 * around each test. The handlers read both while answering, so a test changes them and simply
 * calls again. A last test puts a protected handler on a server of its own to see whose token
 * check is asked.
 */
#include "trov/apis.h"
#include "trov/conf.h"
#include "trov/gui.h"
#include "trov/startup.h"
#include "trov/version.h"

#include "kestlib/api.h"
#include "kestlib/caller.h"
#include "kestlib/reply.h"
#include "restle/register.h"
#include "restle/testing/server.h"
#include "token/token.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>

namespace trov {
namespace {

using restle::testing::LoopbackServer;
namespace bj = boost::json;

// The set holds just the given networks, so a test can also leave loopback out.
platform::net::NetworkSet networks(std::initializer_list<const char*> texts) {
  platform::net::NetworkSet set;
  for (const char* text : texts) set.add(platform::net::Network::parse(text));
  return set;
}

// The service's own APIs on a route table of the test, with the allowed networks that loading
// the configuration gives.
class ServiceApis : public ::testing::Test {
 protected:
  // Registration is done once for the suite and not per test, because a second registerApis on the
  // same table throws.
  static void SetUpTestSuite() {
    server_ = new LoopbackServer;
    registerApis({&server_->router()});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The test client comes from loopback, so the manifest answers it only while these networks are
  // allowed. The handler was built with the address of cfg.cidrs, so assigning to the member
  // reaches the handler that is already registered.
  void SetUp() override {
    cfg.cidrs = networks({"127.0.0.0/8", "::1/128"});
    guiVersions().clear();
  }
  void TearDown() override {
    cfg.cidrs = {};
    guiVersions().clear();
  }

  // A body that is not JSON makes parse throw, which fails the test at once.
  static bj::object envelope(const platform::httpc::Response& reply) { return bj::parse(reply.body).as_object(); }
  static platform::httpc::Response call(std::string_view method, std::string_view target) {
    return server_->call(method, target);
  }

  static inline LoopbackServer* server_ = nullptr;
};

// Put together from the same constants as the handler's own entry, so the comparisons follow a new
// revision without an edit.
const std::string kCore = "V" + std::string(kVersion) + "." + std::string(kRevision);

TEST_F(ServiceApis, TheManifestListsEveryRegisteredRouteSortedWithItsPurpose) {
  auto reply = call("GET", "/api");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto body = envelope(reply);
  EXPECT_EQ(body.at("code"), 200);
  EXPECT_EQ(body.at("mesg"), "OK");
  const auto& rows = body.at("data").as_array();
  std::vector<std::string> routes;
  for (const auto& row : rows) routes.emplace_back(row.at("route").as_string());
  // Equal neighbours would pass too: this proves the order, not that each route is there once.
  EXPECT_TRUE(std::is_sorted(routes.begin(), routes.end()));
  // The "(absent)" result lets one EXPECT_EQ state either that a route has a given purpose or that
  // it has no row.
  auto purposeOf = [&](const std::string& route) -> std::string {
    for (const auto& row : rows) {
      if (row.at("route") == bj::value(route)) return std::string(row.at("purpose").as_string());
    }
    return "(absent)";
  };
  EXPECT_EQ(purposeOf("/api"), "获取API清单");
  EXPECT_EQ(purposeOf("/api/version"), "获取系统版本号");
  EXPECT_EQ(purposeOf("/api/upload"), "(absent)");
  EXPECT_EQ(purposeOf("/dl/"), "(absent)");
  EXPECT_EQ(purposeOf("/api/"), "(absent)");  // one row per handler
  // Rows are records: route first.
  EXPECT_NE(reply.body.find("\"route\": \"/api\",\n            \"purpose\": \"获取API清单\""), std::string::npos)
      << reply.body;
}

TEST_F(ServiceApis, UnknownPathsBelowTheApiRootReachTheManifest) {
  auto manifest = envelope(call("GET", "/api")).at("data");
  // The last target also carries a help value that cannot be read as a boolean, so it must give
  // the manifest and not the help reply.
  for (const char* target : {"/api/", "/api/x/unknown", "/api/versions", "/api/ui/nothing?t=1&help=maybe"}) {
    auto body = envelope(call("GET", target));
    EXPECT_EQ(body.at("code"), 200) << target;
    EXPECT_EQ(body.at("data"), manifest) << target;
  }
  // Below "/api/version" the version handler answers, its path segments ignored.
  EXPECT_EQ(envelope(call("GET", "/api/version/x/y")).at("data").at("core"), bj::value(kCore));
  // "/apix" shares the letters of "/api" but is not below "/api/", so no handler takes it.
  EXPECT_EQ(call("GET", "/apix").status, 404);
  // A doubled slash is answered with a redirect to the cleaned path, and the query must survive
  // it.
  auto cleaned = call("GET", "/api//version?x=1");
  EXPECT_EQ(cleaned.status, 301);
  EXPECT_EQ(cleaned.headers.get("Location"), "/api/version?x=1");
}

TEST_F(ServiceApis, TheManifestIsOnlyForAllowedClients) {
  cfg.cidrs = networks({"10.0.0.0/8"});
  auto reply = call("GET", "/api");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "Not Found");
  // "/api/version" has no address control.
  EXPECT_EQ(call("GET", "/api/version").status, 200);
}

TEST_F(ServiceApis, TheVersionIsTheCoreAndEveryFrontEndLibrary) {
  // The release number is fixed here, so a new release needs an edit of this pattern.
  EXPECT_TRUE(std::regex_match(kCore, std::regex("^V1120\\.[0-9a-f]{7}$"))) << kCore;
  auto only = call("GET", "/api/version");
  // SetUp emptied the library map, which leaves "core" alone. Comparing the whole text also pins
  // the indentation and the final line end.
  EXPECT_EQ(only.body, "{\n"
                       "    \"code\": 200,\n"
                       "    \"data\": {\n"
                       "        \"core\": \"" + kCore + "\"\n"
                       "    },\n"
                       "    \"mesg\": \"OK\"\n"
                       "}\n");

  guiVersions()["web"] = "2.0.1";
  // An error text in place of a version must be passed on unchanged.
  guiVersions()["admin"] = "open /srv/gui/admin/VERSION: no such file or directory";
  // The upper-case name tells byte order from alphabetical order: "Z" is 0x5A and "a" is 0x61, so
  // "Zed" comes first instead of last.
  guiVersions()["Zed"] = "1";
  auto data = envelope(call("GET", "/api/version")).at("data").as_object();
  std::vector<std::string> names;
  for (const auto& member : data) names.emplace_back(member.key());
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "admin", "core", "web"}));  // byte order
  EXPECT_EQ(data.at("core"), bj::value(kCore));
  EXPECT_EQ(data.at("web"), "2.0.1");
  EXPECT_EQ(data.at("admin"), "open /srv/gui/admin/VERSION: no such file or directory");

  // The handler writes its own entry first and the libraries' entries after it, so this one wins.
  guiVersions()["core"] = "9.9";
  EXPECT_EQ(envelope(call("GET", "/api/version")).at("data").at("core"), "9.9");
}

TEST_F(ServiceApis, OnlyTheVersionAnswersCORS) {
  auto version = call("OPTIONS", "/api/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "");
  EXPECT_EQ(version.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(version.headers.get("Access-Control-Allow-Methods"), "DELETE, POST, GET, OPTIONS");

  // Without CORS, an OPTIONS request is handled like a GET and carries the same data.
  auto manifest = call("OPTIONS", "/api");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_FALSE(manifest.headers.has("Access-Control-Allow-Origin"));
  EXPECT_EQ(envelope(manifest).at("mesg"), "OK");
  EXPECT_EQ(envelope(call("GET", "/api")).at("data"), envelope(manifest).at("data"));
}

TEST_F(ServiceApis, HelpIsAnsweredAndAnUnreadableHelpIsIgnored) {
  struct Case {
    const char* target;
    const char* purpose;  // null: the normal reply
  } cases[] = {
      {"/api?help", "获取API清单"},
      {"/api/version?help=true", "获取系统版本号"},
      {"/api?help=maybe", nullptr},
      {"/api/version?help=maybe", nullptr},
      {"/api/version?help=0", nullptr},
  };
  // A bare "help" counts as true, "0" reads as false and "maybe" is unreadable; the last two both
  // lead to the normal reply. The empty "mesg" tells a help reply from a normal one, as both have
  // code 200.
  for (const auto& c : cases) {
    auto body = envelope(call("GET", c.target));
    EXPECT_EQ(body.at("code"), 200) << c.target;
    if (c.purpose) {
      EXPECT_EQ(body.at("mesg"), "") << c.target;
      EXPECT_EQ(body.at("data").at("for"), c.purpose) << c.target;
    } else {
      EXPECT_EQ(body.at("mesg"), "OK") << c.target;
    }
  }
}

TEST_F(ServiceApis, RegisteringTwiceOnOneTableFails) {
  try {
    // SetUpTestSuite has already filled this table. The manifest is registered first, so "/api" is
    // the route that the message names.
    registerApis({&server_->router()});
    ADD_FAILURE() << "registered twice";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "httpd: multiple registrations for /api");
  }
}

// A protected API of the test, to see which check the skeleton asks.
class apiProtected final : public kestlib::API {
 public:
  apiProtected() : API({.C = true, .T = true}) {}

 private:
  // Answers with code 200 and "OK", so the refusals expected below cannot come from here.
  void work(kestlib::Call& call) override { kestlib::Emit(200, call.caller.value, "OK"); }
};

TEST(TokenCheck, ProtectedApisAskTheSessions) {
  LoopbackServer server;
  auto api = std::make_shared<apiProtected>();
  api->Init("/api/test/protected", {{.Memo = "受保护"}, {.Name = "t"}});
  restle::Register(api, {&server.router()});

  token::Start();
  installTokenCheck();
  // A token that is no token at all is refused by the token module, before any session lookup.
  auto body = bj::parse(server.call("GET", "/api/test/protected?t=not-a-token").body).as_object();
  EXPECT_EQ(body.at("code"), 401);
  EXPECT_EQ(body.at("data"), "0");
  EXPECT_EQ(body.at("mesg"), "corrupted token");
  // Taking the check away again changes the message for the same request, which shows that the
  // first refusal came from the installed check. It also leaves no process-wide check behind for
  // later tests.
  kestlib::setTokenCheck(nullptr);
  EXPECT_EQ(bj::parse(server.call("GET", "/api/test/protected?t=not-a-token").body).at("mesg"), "session not found");
}

}  // namespace
}  // namespace trov
