/*
 * Mounts a handler on a loopback server and calls it with five methods, to see which ones
 * AllowCORS answers itself.
 */
#include "restle/cors.h"

#include "restle/testing/server.h"

#include <gtest/gtest.h>

namespace restle {
namespace {

using restle::testing::LoopbackServer;

TEST(AllowCORS, AnswersOptionsAloneAndAddsTheHeadersToEveryMethod) {
  LoopbackServer server;
  server.router().mount("/cors", [](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
    // Set first, so that the "*" must join it as a second value and not replace it.
    w.header().add("Access-Control-Allow-Origin", "https://kept.example");
    if (AllowCORS(w, r)) return;
    w.write("served " + r.method);
  });
  struct Case {
    const char* method;
    // Lower-case "options" reaches the handler, since the method is compared exactly.
    bool answered;
  } cases[] = {{"OPTIONS", true}, {"GET", false}, {"POST", false}, {"DELETE", false}, {"options", false}};
  for (const auto& c : cases) {
    auto reply = server.call(c.method, "/cors");
    EXPECT_EQ(reply.status, 200) << c.method;
    // Both paths give 200; the body tells them apart.
    EXPECT_EQ(reply.body, c.answered ? "" : std::string("served ") + c.method) << c.method;
    EXPECT_EQ(reply.headers.values("Access-Control-Allow-Origin"),
              (std::vector<std::string>{"https://kept.example", "*"}))
        << c.method;
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Methods"), "DELETE, POST, GET, OPTIONS") << c.method;
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Headers"),
              "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With")
        << c.method;
  }
}

}  // namespace
}  // namespace restle
