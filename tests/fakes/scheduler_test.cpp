/*
 * Drives a FakeScheduler over real HTTP, mostly through kestlib's own client, so the fake's
 * answers and kestlib's reading of them are checked together. The tests set answers and tokens on
 * the fake directly, send requests to its addr(), then compare the decoded envelope, the bare HTTP
 * reply or the recorded requests. Each test makes its own fake, so tokens, scripts and recordings
 * don't carry over; only the registry row test touches the shared test database.
 */
#include "tests/fakes/scheduler.h"

#include "kestlib/scheduler.h"
#include "rowkit/rows.h"
#include "rowkit/testing/test_db.h"
#include "schema/schema.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace trov::fakes {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Gives the envelope alone and drops the HTTP status, so tests that care about the status or a
// body that is no envelope use callScheduler directly. The path goes in as segments: {"api",
// "login"} asks for "/api/login".
kestlib::HttpReply get(const FakeScheduler& s, std::vector<std::string> path, platform::httpc::QueryParams query) {
  return kestlib::decodeEnvelope(kestlib::callScheduler(s.addr(), {.path = std::move(path), .query = std::move(query)}).body);
}

TEST(FakeScheduler, LogsInPostsNetworksAndRecordsWhatArrived) {
  FakeScheduler s;
  EXPECT_EQ(s.ident().size(), 32u);
  EXPECT_EQ(s.ident().substr(0, 2), "03");
  s.setLoginToken("user-token", "sched-token");

  // The refused login is recorded too: it is the first "/api/login" request and one of the three
  // counted below.
  EXPECT_EQ(get(s, {"api", "login"}, {{"t", "other"}}).Code, 401);
  auto login = get(s, {"api", "login"}, {{"t", "user-token"}});
  EXPECT_EQ(login.Code, 200);
  EXPECT_EQ(login.Data.at("token").as_string(), "sched-token");

  auto posted = kestlib::decodeEnvelope(
      kestlib::callScheduler(s.addr(), {.method = "POST",
                                        .path = {"api", "network"},
                                        .form = platform::httpc::QueryParams{{"name", "A:x"},
                                                                             {"props", "image:cover.jpg,title:T,path:/a:b"},
                                                                             {"t", "sched-token"},
                                                                             {"title", "T"},
                                                                             {"valid", "1"}}})
          .body);
  EXPECT_EQ(posted.Code, 200);
  // The comma form splits at commas, then at the first colon, so "path:/a:b" keeps "/a:b" as its
  // value. "valid" comes back as a number, and the token isn't echoed.
  EXPECT_EQ(bj::serialize(posted.Data),
            R"({"name":"A:x","props":{"image":"cover.jpg","path":"/a:b","title":"T"},"title":"T","valid":1})");

  auto seen = s.requests("/api/network");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].fieldNames(), (std::vector<std::string>{"name", "props", "t", "title", "valid"}));
  EXPECT_EQ(seen[0].field("props"), "image:cover.jpg,title:T,path:/a:b");
  EXPECT_EQ(s.requests().size(), 3u);
  EXPECT_EQ(s.requests("/api/login")[0].arg("t"), "other");
}

TEST(FakeScheduler, DataRoutesWantAnAcceptedToken) {
  FakeScheduler s({.host = "::1", .type = "B", .factory = 7});
  EXPECT_EQ(s.ident().substr(0, 2), "07");
  for (const char* route : {"node", "topology"}) {
    EXPECT_EQ(get(s, {"api", route}, {{"t", "nope"}, {"network", "B:1"}}).Code, 401) << route;
  }
  EXPECT_EQ(get(s, {"api", "auth"}, {{"t", "feed"}}).Code, 401);
  s.acceptToken("feed");
  EXPECT_EQ(get(s, {"api", "auth"}, {{"t", "feed"}}).Code, 200);

  // Sends its fields in the query whatever the method, so the POSTs here also cover node writes
  // without a form.
  auto call = [&](std::string method, platform::httpc::QueryParams query) {
    return kestlib::decodeEnvelope(
        kestlib::callScheduler(s.addr(), {.method = std::move(method), .path = {"api", "node"}, .query = std::move(query)})
            .body);
  };
  EXPECT_EQ(call("POST", {{"t", "feed"}, {"network", "B:1"}, {"serial", "SN1"}, {"props", "a:1"}}).Code, 200);
  EXPECT_EQ(call("POST", {{"t", "feed"}, {"network", "B:1"}, {"serial", "SN2"}}).Code, 200);
  EXPECT_EQ(call("DELETE", {{"t", "feed"}, {"network", "B:1"}, {"serial", "SN2"}}).Code, 200);
  EXPECT_EQ(call("DELETE", {{"t", "feed"}, {"network", "B:1"}, {"serial", "SN9"}}).Code, 404);
  auto listed = call("GET", {{"t", "feed"}, {"network", "B:1"}});
  // SN1 and SN2 were added and SN2 deleted, which leaves one; the prop "a:1" is kept as the text
  // "1".
  EXPECT_EQ(bj::serialize(listed.Data), R"({"list":[{"props":{"a":"1"},"serial":"SN1"}],"total":1})");
  // Until setSummary gives a value, the summary is counted from the node list; afterwards the
  // given value replaces it whole, with no "total" added.
  EXPECT_EQ(get(s, {"api", "node", "summary"}, {{"t", "feed"}, {"network", "B:1"}}).Data.at("total").as_int64(), 1);
  s.setSummary("B:1", bj::object{{"online", 3}});
  EXPECT_EQ(bj::serialize(get(s, {"api", "node", "summary"}, {{"t", "feed"}, {"network", "B:1"}}).Data), R"({"online":3})");
  s.revokeToken("feed");
  EXPECT_EQ(get(s, {"api", "auth"}, {{"t", "feed"}}).Code, 401);
}

TEST(FakeScheduler, ScriptedRepliesReplaceARoutesOwnAnswer) {
  FakeScheduler s;
  s.setLoginToken("u", "s");
  s.scriptOnce("/api/login", Reply::envelope(500, nullptr, "busy"));
  s.script("/api/topology", Reply::http(503, "<html>down</html>"));
  // Replaces the built-in device route along with its token check, so the request below needs no
  // "t".
  s.route("/api/device", [](const Recorded& r) { return Reply::envelope(200, bj::string(r.arg("sn")), "OK"); });

  EXPECT_EQ(get(s, {"api", "login"}, {{"t", "u"}}).Mesg, "busy");
  EXPECT_EQ(get(s, {"api", "login"}, {{"t", "u"}}).Code, 200) << "once only";
  auto down = kestlib::callScheduler(s.addr(), {.path = {"api", "topology"}});
  EXPECT_EQ(down.statusLine(), "503 Service Unavailable");
  EXPECT_EQ(down.body, "<html>down</html>");
  s.unscript("/api/topology");
  // No token is sent, yet the status is 200: the route's own refusals travel in the envelope's
  // code.
  EXPECT_EQ(kestlib::callScheduler(s.addr(), {.path = {"api", "topology"}}).status, 200);
  EXPECT_EQ(get(s, {"api", "device"}, {{"sn", "X1"}}).Data.as_string(), "X1");
  EXPECT_EQ(get(s, {"api", "unknown"}, {}).Code, 404);
}

TEST(FakeScheduler, AHungRequestFailsAtTheCallersTimeOutAndIsReleased) {
  FakeScheduler s;
  s.script("/api/login", Reply::never());
  EXPECT_THROW(kestlib::callScheduler(s.addr(), {.path = {"api", "login"}, .timeout = 100ms}), std::exception);
  s.release();
  // Without this the next login would hang again, since release() ends waiting requests but leaves
  // the script in place.
  s.unscript("/api/login");
  EXPECT_EQ(get(s, {"api", "login"}, {{"t", "x"}}).Code, 401);
  // A hang still waiting when the fake ends does not hold its end.
  s.script("/api/node", Reply::never());
  // The lambda uses the fake by reference, so the thread must be joined before the fake is
  // destroyed. The client gives up after 100ms and release() isn't called, which leaves the hang
  // to the destructor.
  std::thread caller([&] {
    EXPECT_THROW(kestlib::callScheduler(s.addr(), {.path = {"api", "node"}, .timeout = 100ms}), std::exception);
  });
  caller.join();
}

TEST(FakeScheduler, WritesItsRegistryRow) {
  auto& db = rowkit::testing::database().pool();
  for (const auto& file : trov::schemaFiles()) {
    if (file.path == "schema/core/scheduler.sql") db.Exec(file.text);
  }
  FakeScheduler s({.type = "B"});
  s.writeRow(db, 1, 7000);
  // Same ident, default status: the row must be replaced, so one row remains and its status goes
  // from 1 to 0.
  s.writeRow(db);
  auto rows = rowkit::FetchRows(db.Query("SELECT * FROM scheduler WHERE ident=?", s.ident()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str("type"), "B");
  EXPECT_EQ(rows[0].Int("status"), 0);
  EXPECT_EQ(rows[0].Str("host"), "127.0.0.1");
  EXPECT_EQ(rows[0].Int("http_port"), s.port());
  // Reads the row back through kestlib's own parser, to show that it names the fake's real
  // address.
  kestlib::SchedulerAddr at = kestlib::schedulerAddr(rows[0]);
  EXPECT_EQ(at.ident, s.ident());
  EXPECT_EQ(at.httpPort, s.port());
}

}  // namespace
}  // namespace trov::fakes
