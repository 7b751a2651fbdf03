/*
 * Exercises mounting and the manifest through small handlers: one that echoes its route and the
 * requested path, one without its own request entry, and one that owns only a subtree. Some tests
 * look routes up directly in a router, others send requests through a loopback server and compare
 * status, body and headers. The manifest and the default table are shared by the whole process, so
 * rows filed by one test are visible in the next, and the manifest test filters for its own
 * prefixes.
 */
#include "restle/register.h"

#include "restle/exception.h"
#include "restle/parser.h"
#include "restle/testing/server.h"

#include "platform/json/encode.h"

#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include <algorithm>

// Outside an anonymous namespace, so that the type names in error texts are plain.
namespace restle_test {

// A handler whose request entry answers its own route and the path it was asked for.
class Echo : public restle::Parser {
 public:
  Echo(std::string_view route, std::string purpose) {
    // The Memo of this single nameless parameter is what the manifest tests later expect as the
    // handler's purpose.
    Init(route, {{.Memo = std::move(purpose)}});
    route_ = std::string(route);
  }
  void ServeHTTP(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) override {
    // The answer shows both which handler was chosen and the path it saw, so a routing mistake is
    // visible in the body.
    w.write(route_ + " " + r.path);
  }

 private:
  std::string route_;
};

// A parameter table without its own request entry.
class Bare : public restle::Parser {};

// A handler that is not a parameter table and mounts only a subtree.
class Subtree : public restle::Handler {
 public:
  const std::string& Purpose() const override { return purpose_; }
  bool Ready() const override { return true; }
  std::vector<std::string> Routes() const override { return {"/files/"}; }
  void ServeHTTP(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) override { w.write("files " + r.path); }

 private:
  std::string purpose_ = "文件";
};

}  // namespace restle_test

namespace restle {
namespace {

using restle::testing::LoopbackServer;
using restle_test::Bare;
using restle_test::Echo;

// The marker text makes a body that raises nothing fail the comparison with a readable message.
// Anything not derived from std::exception passes through to the caller.
std::string raisedText(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(Register, RefusesAHandlerWhoseTableIsNotReady) {
  auto never = std::make_shared<Bare>();
  // Two ways of not being ready: one handler never had Init called, the other had an Init that
  // raised because the name "x" occurs twice.
  auto failed = std::make_shared<Bare>();
  EXPECT_THROW(failed->Init("/api/bad", {{.Name = "x"}, {.Name = "x"}}), restle::exception);
  platform::httpd::Router router;
  for (const auto& handler : {never, failed}) {
    EXPECT_EQ(raisedText([&] { Register(handler, {&router}); }), "restle: handler restle_test::Bare not initialized");
    // raisedText accepts any std::exception, so the exact type needs this second call. Repeating
    // it is harmless because a refused handler mounts nothing.
    try {
      Register(handler, {&router});
    } catch (const restle::exception&) {
      // The module's traced error, so that start-up logs where it came from.
    } catch (...) {
      ADD_FAILURE() << "not a restle::exception";
    }
  }
  EXPECT_FALSE(router.lookup("/api/bad").route);
  for (const auto& row : Manifest()) EXPECT_NE(row.Route, "/api/bad");
}

TEST(Register, MountsTheRouteAndItsSubtreeOnEveryTableGiven) {
  LoopbackServer first, second;
  auto handler = std::make_shared<Echo>("/api/echo", "回显");
  Register(handler, {&first.router(), &second.router()});
  for (auto* server : {&first, &second}) {
    // The query is not part of the echoed path, and "/api/echoes" shares only leading characters
    // with the route, not a whole segment, so it finds nothing.
    struct Case {
      const char* target;
      int status;
      const char* body;
    } cases[] = {
        {"/api/echo", 200, "/api/echo /api/echo"},
        {"/api/echo/", 200, "/api/echo /api/echo/"},
        {"/api/echo/a/b?x=1", 200, "/api/echo /api/echo/a/b"},
        {"/api/echoes", 404, "404 page not found"},
    };
    for (const auto& c : cases) {
      auto reply = server->call("GET", c.target);
      EXPECT_EQ(reply.status, c.status) << c.target;
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }
}

TEST(Register, AMountedRouteCannotBeMountedAgain) {
  platform::httpd::Router router;
  Register(std::make_shared<Echo>("/api/twice", "一"), {&router});
  // The refused mount raises before filing, so the second purpose never reaches the manifest.
  EXPECT_EQ(raisedText([&] { Register(std::make_shared<Echo>("/api/twice", "二"), {&router}); }),
            "httpd: multiple registrations for /api/twice");
  // Another table is another name space.
  platform::httpd::Router other;
  EXPECT_NO_THROW(Register(std::make_shared<Echo>("/api/twice", "三"), {&other}));
}

TEST(Register, WithoutTablesMountsOnTheProcessWideTable) {
  // The default table outlives this test, so the route is one that no other test here uses.
  Register(std::make_shared<Echo>("/api/registered/default", "默认"));
  auto match = platform::httpd::defaultRouter().lookup("/api/registered/default/x");
  ASSERT_TRUE(match.route);
  EXPECT_EQ(match.route->pattern, "/api/registered/default/");
}

TEST(Register, AHandlerWithoutItsOwnEntryAnswers501) {
  LoopbackServer server;
  // Bare overrides nothing, so the 501 answer comes from the entry it inherits.
  auto bare = std::make_shared<Bare>();
  bare->Init("/api/bare", {{.Memo = "无"}});
  Register(bare, {&server.router()});
  auto reply = server.call("POST", "/api/bare/x");
  EXPECT_EQ(reply.status, 501);
  EXPECT_EQ(reply.body, "not implemented");
  EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Register, RoutesByLongestMatchAndRedirectsToCleanPaths) {
  LoopbackServer server;
  for (const char* route : {"/zz", "/zz/cfg", "/zz/cfg/net"}) Register(std::make_shared<Echo>(route, route), {&server.router()});
  Register(std::make_shared<restle_test::Subtree>(), {&server.router()});
  // "/zz/cfg/netx" is not below "/zz/cfg/net/", so the next shorter route "/zz/cfg" answers.
  // "%2e%2e" decodes to "..", which turns "/zz/cfg/../net" into "/zz/net". Redirects carry the
  // query unchanged, with "%20" still encoded. "/files" redirects because only "/files/" is
  // mounted, whereas "/zz" is answered directly.
  struct Case {
    const char* target;
    int status;
    const char* body;      // for 200
    const char* location;  // for 301
  } cases[] = {
      {"/zz/cfg/net", 200, "/zz/cfg/net /zz/cfg/net", ""},
      {"/zz/cfg/net/7", 200, "/zz/cfg/net /zz/cfg/net/7", ""},
      {"/zz/cfg/netx", 200, "/zz/cfg /zz/cfg/netx", ""},
      {"/zz/cfg/other/x", 200, "/zz/cfg /zz/cfg/other/x", ""},
      {"/zz/unknown", 200, "/zz /zz/unknown", ""},
      {"/zz//cfg?t=1&x=%20", 301, "", "/zz/cfg?t=1&x=%20"},
      {"/zz/cfg/%2e%2e/net", 301, "", "/zz/net"},
      {"/files/a", 200, "files /files/a", ""},
      {"/files", 301, "", "/files/"},
      {"/files?x=1", 301, "", "/files/?x=1"},
  };
  for (const auto& c : cases) {
    auto reply = server.call("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    } else {
      EXPECT_EQ(reply.headers.get("Location"), c.location) << c.target;
    }
  }
}

TEST(Manifest, HoldsEveryFirstRouteSortedWithItsPurpose) {
  platform::httpd::Router router;
  // The routes are given out of order to pin byte order: "B" (0x42) sorts before "a" (0x61),
  // "/mf/a" before its own extensions, and "-" (0x2d) before "/" (0x2f), so "/mf/a-" precedes
  // "/mf/a/x".
  for (auto [route, purpose] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/mf/b", "乙"}, {"/mf/a/x", "甲乙"}, {"/mf/a", "甲"}, {"/mf/B", "大写"}, {"/mf/a-", "横线"}}) {
    Register(std::make_shared<Echo>(route, purpose), {&router});
  }
  Register(std::make_shared<restle_test::Subtree>(), {&router});
  platform::httpd::Router again;
  // A fresh router is needed, since mounting "/mf/b" twice on the first one would raise before the
  // purpose is replaced.
  Register(std::make_shared<Echo>("/mf/b", "乙二"), {&again});  // a later filing replaces the purpose

  std::vector<HandlerInfo> rows;
  for (const auto& row : Manifest()) {
    if (row.Route.starts_with("/mf/") || row.Route.starts_with("/files")) rows.push_back(row);
  }
  std::vector<HandlerInfo> expected = {
      {"/files/", "文件"}, {"/mf/B", "大写"}, {"/mf/a", "甲"}, {"/mf/a-", "横线"}, {"/mf/a/x", "甲乙"}, {"/mf/b", "乙二"},
  };
  EXPECT_EQ(rows, expected);
  auto all = Manifest();
  // The unfiltered list is checked too, so rows filed by other tests must also be in order.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Route < b.Route; }));
  // The literal pins the key order, the four-space indent, the unescaped UTF-8 and the final
  // newline.
  EXPECT_EQ(platform::json::encode(boost::json::value_from(std::vector<HandlerInfo>{{"/mf/a", "甲"}})),
            "[\n    {\n        \"route\": \"/mf/a\",\n        \"purpose\": \"甲\"\n    }\n]\n");
}

}  // namespace
}  // namespace restle
