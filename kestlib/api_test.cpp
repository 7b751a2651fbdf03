/*
 * Drives the handler skeleton through a loopback server, and in one test by calling ServeHTTP
 * directly, then checks the reply, the logged lines and whether the work ran. A fixture test
 * mounts routes with the flags under test, sends requests and compares the JSON envelope or the
 * raw body. The installed token check is state of the whole process, so it has to be reset between
 * tests; one test without the fixture follows that check across threads. The parking test splits a
 * request over several threads and joins them by a promise and a future.
 */
#include "kestlib/api.h"

#include "kestlib/http.h"
#include "kestlib/reply.h"
#include "platform/form/multipart.h"
#include "platform/stack/stack.h"

#include "logra/test_helpers.h"
#include "platform/json/encode.h"
#include "restle/register.h"
#include "restle/testing/server.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace kestlib {
namespace {

using restle::testing::gunzip;
using restle::testing::headers;
using restle::testing::LoopbackServer;
namespace bj = boost::json;

// A handler of the tests: its flags and its work are given.
class Probe : public API {
 public:
  Probe(Flags flags, std::function<void(Call&)> body) : API(flags), body_(std::move(body)) {}

 protected:
  // An empty `body_` would raise std::bad_function_call here; mount() puts its default work in
  // place of an empty one before it builds the handler.
  void work(Call& call) override { body_(call); }

 private:
  std::function<void(Call&)> body_;
};

// The entry without a name describes the route itself, and the help test finds its text under
// `for`. `help` and `n` have types that a bad text fails, so one request can carry zero, one or
// two parse errors.
std::vector<restle::Param> probeTable() {
  return {{.Memo = "探针"}, {.Name = "help", .Type = "bool"}, {.Name = "n", .Type = "int"}, {.Name = "t"}};
}

class SkeletonTest : public ::testing::Test {
 protected:
  // A check installed by a test may hold references to that test's locals, so it must not stay
  // installed for the next test. The empty function brings back the default that refuses every
  // token.
  void TearDown() override { setTokenCheck(nullptr); }

  std::shared_ptr<Probe> mount(const std::string& route, Flags flags, std::function<void(Call&)> body = {}) {
    if (!body) body = [this](Call& call) {
      ++works_;
      // The reply shows what the work saw: `n=7` gives [7, 0], while two parse errors that were
      // let through give 2 as the second element.
      Emit(200, bj::array{bj::value(call.args.Integer("n")), bj::value(call.args.Errs().size())}, "OK");
    };
    auto probe = std::make_shared<Probe>(flags, std::move(body));
    probe->Init(route, probeTable());
    // The route goes to the router of this fixture's server. gtest builds a new fixture for each
    // test, so two tests can both mount /checked.
    restle::Register(probe, {&server_.router()});
    return probe;
  }

  // The messages of the records logged during the call.
  std::vector<std::string> logged(const std::function<void()>& during) {
    // Stands before the call so that the capture covers it, and stays alive while the messages are
    // copied out.
    logra_test::CapturedRecords captured;
    during();
    std::vector<std::string> messages;
    for (const auto& item : captured.items()) messages.push_back(item.Mesg);
    return messages;
  }

  LoopbackServer server_;
  // Counts runs of the default work; a body given to mount() leaves it unchanged.
  int works_ = 0;
};

// Raises when the body is not a JSON object, so an empty or plain-text reply must be compared as
// text instead.
bj::object envelope(const platform::httpc::Response& reply) { return bj::parse(reply.body).as_object(); }

void expectCORS(const platform::httpc::Response& reply, bool present, const std::string& name) {
  EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), present ? "*" : "") << name;
  EXPECT_EQ(reply.headers.has("Access-Control-Allow-Methods"), present) << name;
  EXPECT_EQ(reply.headers.has("Access-Control-Allow-Headers"), present) << name;
}

// OPTIONS on a C route returns before the request guard is built, hence the empty body and no log.
// With an address set, ServeHTTP skips its CORS step, so on /ctl the same method runs the work
// like any other request.
TEST_F(SkeletonTest, AnswersOptionsOnCORSRoutesUnloggedAndOthersAsOrdinaryRequests) {
  // Flags keeps a bare pointer to the set. The server is a fixture member and outlives the locals
  // of the test body, so the set is static.
  static const platform::net::NetworkSet loopback = [] {
    platform::net::NetworkSet set;
    set.add(platform::net::Network::parse("127.0.0.0/8"));
    return set;
  }();
  mount("/c", {.C = true});
  mount("/plain", {});
  mount("/ctl", {.C = true, .A = &loopback});  // address control overrides CORS
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    bool cors;
    bool envelope;
  } cases[] = {
      {"OPTIONS on C", "OPTIONS", "/c", true, false},
      {"GET on C", "GET", "/c", true, true},
      {"OPTIONS without C", "OPTIONS", "/plain", false, true},
      {"OPTIONS on A", "OPTIONS", "/ctl", false, true},
  };
  for (const auto& c : cases) {
    platform::httpc::Response reply;
    auto lines = logged([&] { reply = server_.call(c.method, c.target); });
    EXPECT_EQ(reply.status, 200) << c.name;
    expectCORS(reply, c.cors, c.name);
    if (c.envelope) {
      EXPECT_EQ(envelope(reply).at("code"), 200) << c.name;
      // The three lines are the request, its result and the elapsed time.
      EXPECT_EQ(lines.size(), 3u) << c.name;
    } else {
      EXPECT_EQ(reply.body, "") << c.name;
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    }
  }
}

TEST_F(SkeletonTest, CompressesTheEnvelopeOfAGetThatAsksForIt) {
  mount("/g", {.C = true, .G = true}, [](Call&) { Emit(200, bj::array{"<&>", std::string(5000, 'x')}, "OK"); });
  // The reply must equal this text byte for byte, including the order of the keys and the way
  // `<&>` is written, whether it came compressed or not.
  std::string plain = platform::json::encode(
      bj::object{{"code", 200}, {"data", bj::array{"<&>", std::string(5000, 'x')}}, {"mesg", "OK"}});
  struct Case {
    const char* method;
    const char* acceptEncoding;
    bool compressed;
  } cases[] = {
      {"GET", "gzip, deflate", true},
      {"POST", "gzip, deflate", false},
      {"GET", "GZIP", false},
      {"GET", "", false},
  };
  for (const auto& c : cases) {
    auto reply = server_.call(c.method, "/g", headers({{"Accept-Encoding", c.acceptEncoding}}));
    std::string name = std::string(c.method) + " " + c.acceptEncoding;
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8") << name;
    EXPECT_EQ(reply.headers.get("Content-Encoding"), c.compressed ? "gzip" : "") << name;
    EXPECT_EQ(c.compressed ? gunzip(reply.body) : reply.body, plain) << name;
  }
  // An OPTIONS request ends before anything is compressed.
  auto options = server_.call("OPTIONS", "/g", headers({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(options.body, "");
  EXPECT_FALSE(options.headers.has("Content-Encoding"));
}

// Code 0 tells the guard that the work wrote the reply itself, so no envelope follows the CSV
// text. ServeHTTP closes the compressing writer after the guard has finished, and gunzip needs
// that complete stream.
TEST_F(SkeletonTest, OwnRepliesOfCodeZeroAreCompressedToo) {
  mount("/own", {.G = true}, [](Call& call) {
    call.w.header().set("Content-Type", "text/csv");
    call.w.write("a,b\n1,2\n");
    Emit(0, nullptr, "");
  });
  auto reply = server_.call("GET", "/own", headers({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(reply.headers.get("Content-Type"), "text/csv");
  EXPECT_EQ(gunzip(reply.body), "a,b\n1,2\n");
}

// Parse collects errors instead of raising them, and the help reply comes before checkArgs, so a
// bad `n` does not hide it. A bare `help` and `help=1` count as true.
TEST_F(SkeletonTest, AnswersHelpEvenWhenOtherParametersAreBad) {
  auto probe = mount("/h", {.C = true});
  // Encoded and parsed again, so that the expected value is compared in the form the reply has
  // after the same trip.
  auto expected = bj::parse(platform::json::encode(probe->Spec().Mapify()));
  for (const char* target : {"/h?help", "/h?help=true&n=notanumber", "/h?n=0x&help=1"}) {
    auto body = envelope(server_.call("GET", target));
    EXPECT_EQ(body.at("code"), 200) << target;
    EXPECT_EQ(body.at("data"), expected) << target;
    EXPECT_EQ(body.at("mesg"), "") << target;
    EXPECT_EQ(body.at("data").at("for"), "探针") << target;
  }
  EXPECT_EQ(works_, 0);
}

// `help=maybe` is a parse error and not true, so no help reply gets in the way. With `n=x` added
// there are two errors: /checked lists both in a 400, while /unchecked and /controlled run the
// work, which reports 2.
TEST_F(SkeletonTest, StopsOnParameterErrorsUnlessTheRouteSkipsTheCheck) {
  static const platform::net::NetworkSet loopback = [] {
    platform::net::NetworkSet set;
    set.add(platform::net::Network::parse("127.0.0.0/8"));
    return set;
  }();
  mount("/checked", {.C = true});
  mount("/unchecked", {.C = true, .checkArgs = false});
  mount("/controlled", {.A = &loopback});
  struct Case {
    const char* target;
    int code;
    std::size_t errors;  // in the 400 list, or as the work saw them
  } cases[] = {
      {"/checked?n=7", 200, 0},
      {"/checked?n=x", 400, 1},
      {"/checked?help=maybe", 400, 1},
      {"/checked?help=maybe&n=x", 400, 2},
      {"/unchecked?help=maybe&n=x", 200, 2},
      {"/controlled?help=maybe", 200, 1},
      {"/controlled?n=x&help=maybe", 200, 2},
  };
  for (const auto& c : cases) {
    auto body = envelope(server_.call("GET", c.target));
    // Fatal because the expected code picks the branch below: under another code `data` need not
    // be a list, and as_array() would raise.
    ASSERT_EQ(body.at("code"), c.code) << c.target;
    if (c.code == 400) {
      EXPECT_EQ(body.at("mesg"), "调用参数错误") << c.target;
      ASSERT_EQ(body.at("data").as_array().size(), c.errors) << c.target << " " << body.at("data");
      for (const auto& err : body.at("data").as_array()) EXPECT_TRUE(err.is_string()) << c.target;
    } else {
      EXPECT_EQ(body.at("mesg"), "OK") << c.target;
      EXPECT_EQ(body.at("data").as_array().at(1), c.errors) << c.target;
    }
  }
}

// A charge without room: a form read through it runs out of memory at once.
class NoRoom final : public platform::httpd::MemoryCharge {
 public:
  bool take(std::uint64_t) override { return false; }
  void give(std::uint64_t) override {}
};

// A writer that keeps the reply in memory.
class KeptReply final : public platform::httpd::ResponseWriter {
 public:
  platform::httpd::Headers& header() override { return headers_; }
  // The first status stays. write() relies on this: it asks for 200 each time, which has an effect
  // only when no status was set before.
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void write(std::string_view data) override {
    writeHeader(200);
    body_ += data;
  }
  bool headerWritten() const override { return status_ != 0; }
  const std::string& body() const { return body_; }

 private:
  platform::httpd::Headers headers_;
  int status_ = 0;
  std::string body_;
};

// Calls ServeHTTP directly because the memory charge has to be set on the request itself.
// checkFormRead runs before the help reply and checkArgs, so the routes that skip the argument
// check must refuse as well.
TEST_F(SkeletonTest, RefusesAFormLeftUnreadForLackOfMemoryOnEveryRoute) {
  static const platform::net::NetworkSet loopback = [] {
    platform::net::NetworkSet set;
    set.add(platform::net::Network::parse("127.0.0.0/8"));
    return set;
  }();
  struct Case {
    const char* route;
    std::shared_ptr<Probe> probe;
  } cases[] = {
      {"/checked", mount("/checked", {.C = true})},
      {"/unchecked", mount("/unchecked", {.C = true, .checkArgs = false})},
      {"/controlled", mount("/controlled", {.A = &loopback})},
  };
  for (const auto& c : cases) {
    for (bool room : {true, false}) {
      platform::httpd::Request r;
      r.method = "POST";
      r.target = r.path = c.route;
      r.remoteAddr = "127.0.0.1:5000";
      r.headers.add("Content-Type", "multipart/form-data; boundary=b");
      // One part named `n` with the value 7, framed by the boundary `b` of the header above: CRLF
      // line ends, an empty line before the value and `--b--` at the end.
      r.body = "--b\r\nContent-Disposition: form-data; name=n\r\n\r\n7\r\n--b--";
      if (!room) r.memory = std::make_shared<NoRoom>();
      // `works_` adds up over all the cases: the three requests with room bring it to 3, so each
      // request is measured against its own start.
      int before = works_;
      KeptReply w;
      c.probe->ServeHTTP(w, r);
      auto body = bj::parse(w.body()).as_object();
      if (room) {
        EXPECT_EQ(body.at("code"), 200) << c.route;
        EXPECT_EQ(body.at("data").as_array().at(0), 7) << c.route;
        EXPECT_EQ(works_, before + 1) << c.route;
        continue;
      }
      EXPECT_EQ(body.at("code"), 503) << c.route;
      EXPECT_EQ(body.at("mesg"), "服务繁忙，请稍后重试") << c.route;
      EXPECT_EQ(body.at("data"), (bj::array{bj::value(platform::form::kNoMemory)})) << c.route;
      EXPECT_EQ(works_, before) << c.route << ": the work ran without the form";
    }
  }
}

TEST_F(SkeletonTest, ChecksTheTokenThroughTheInstalledCheck) {
  std::vector<std::string> seen;
  mount("/tok", {.C = true, .T = true}, [&](Call& call) {
    Emit(200, bj::object{{"caller", call.caller.value}, {"name", call.caller.name}}, "OK");
  });
  mount("/open", {.C = true}, [&](Call& call) { Emit(200, call.caller.value, "OK"); });

  // Until the sessions module installs its check, every token is refused.
  for (const char* target : {"/tok", "/tok?t=", "/tok?t=abc"}) {
    auto body = envelope(server_.call("GET", target));
    EXPECT_EQ(body.at("code"), 401) << target;
    EXPECT_EQ(body.at("data"), "0") << target;
    EXPECT_EQ(body.at("mesg"), "session not found") << target;
  }

  setTokenCheck([&](std::string_view token) {
    seen.emplace_back(token);
    if (token != "good") Emit(401, "0", "corrupted token");
    // Reached for "good" alone, since Emit raises. 13800138000 is below 2^40, so it fits in bits
    // 0-39, and the added bit 40 is the lowest role bit; the whole number must come through JSON
    // unchanged.
    return Caller{(std::uint64_t{1} << 40) | 13800138000, "张三"};
  });
  auto good = envelope(server_.call("GET", "/tok?t=good"));
  EXPECT_EQ(good.at("code"), 200);
  EXPECT_EQ(good.at("data").at("caller"), (std::uint64_t{1} << 40) | 13800138000);
  EXPECT_EQ(good.at("data").at("name"), "张三");
  auto bad = envelope(server_.call("GET", "/tok"));
  EXPECT_EQ(bad.at("code"), 401);
  EXPECT_EQ(bad.at("mesg"), "corrupted token");
  // The request without `t` still reached the check, as an empty token.
  EXPECT_EQ(seen, (std::vector<std::string>{"good", ""}));

  // A route without T never asks.
  EXPECT_EQ(envelope(server_.call("GET", "/open?t=good")).at("data"), 0);
  // Still the two earlier calls: without T the caller stays default-constructed, which is why
  // /open answers 0.
  EXPECT_EQ(seen.size(), 2u);
}

// checkToken keeps a copy of the check per thread, so both lookups must happen on the same thread
// with an installation between them. `step` orders this: the main thread makes it 1, the checker
// records "first" and makes it 2, the second check is installed, then 3 and 4 do the same for
// "second".
TEST(checkToken, AThreadThatCheckedBeforeSeesTheCheckInstalledAfter) {
  auto answering = [](std::string name) {
    return [name](std::string_view) { return Caller{1, name}; };
  };
  setTokenCheck(answering("first"));
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;
  std::vector<std::string> seen;
  std::thread checker([&] {
    std::unique_lock lock(mutex);
    for (int wanted : {1, 3}) {
      changed.wait(lock, [&] { return step == wanted; });
      seen.push_back(checkToken("t").name);
      ++step;
      changed.notify_all();
    }
  });
  // `wanted` must be two above the current step: one increment is made here, the other by the
  // checker when it has its answer. Waiting releases the mutex, which lets the checker go on.
  auto advanceTo = [&](int wanted) {
    std::unique_lock lock(mutex);
    ++step;
    changed.notify_all();
    changed.wait(lock, [&] { return step == wanted; });
  };
  advanceTo(2);
  setTokenCheck(answering("second"));
  advanceTo(4);
  checker.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(checkToken("t").name, "second");
  // No fixture means no TearDown, so the default is restored by hand. This thread has just cached
  // "second" and must notice the change too.
  setTokenCheck(nullptr);
  EXPECT_THROW(checkToken("t"), HttpReply);
}

TEST_F(SkeletonTest, LogsEachRequestThroughTheLogOutputWithCredentialsMasked) {
  mount("/logged", {.C = true, .T = true});
  // Accepts any token, so that the request ends with 200 and the result line can be predicted.
  setTokenCheck([](std::string_view) { return Caller{}; });
  auto lines = logged([&] { server_.call("POST", "/logged?t=tok3n&n=5", headers({{"X-Version", "9.1"}})); });
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  // Captures the eight hex digits of the request id, which the next two lines must repeat without
  // the version. The version comes from the X-Version header; `t` is masked while `n` stays
  // readable.
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(^\[([0-9a-f]{8})@9\.1\]127\.0\.0\.1:[0-9]+> POST /logged\?t=\*\*\*&n=5$)")))
      << lines[0];
  EXPECT_EQ(lines[1], "[" + m[1].str() + "] 200 OK");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("^\\[" + m[1].str() + "\\] elapsed [0-9]+ millis$"))) << lines[2];
  for (const auto& line : lines) EXPECT_EQ(line.find("tok3n"), std::string::npos) << line;
}

TEST_F(SkeletonTest, RefusesClientsOutsideTheNetworksOfAnAddressControlledRoute) {
  static const platform::net::NetworkSet elsewhere = [] {
    platform::net::NetworkSet set;
    set.add(platform::net::Network::parse("10.0.0.0/8"));
    return set;
  }();
  mount("/refused", {.A = &elsewhere});
  platform::httpc::Response reply;
  auto lines = logged([&] { reply = server_.call("GET", "/refused?help"); });
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "Not Found");
  EXPECT_EQ(works_, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("] rejected due to requestor address control")) << lines[1];
}

TEST_F(SkeletonTest, AParkedRequestEndsWithWhatItsResumeRaisesLoggedByItsGuard) {
  std::shared_ptr<Pending> pending;
  std::promise<void> parked;
  mount("/parked", {}, [&](Call& call) {
    pending = call.Park({});
    // The second call raises before it touches the parked exchange, so the first handle stays
    // usable.
    EXPECT_THROW(call.Park({}), platform::stack::TracedError) << "parked twice";
    parked.set_value();
  });
  platform::httpc::Response reply;
  auto lines = logged([&] {
    // The client blocks until the reply comes, so it needs its own thread. With a deferred launch
    // the request would not start before get(), and the wait below would not end.
    auto answer = std::async(std::launch::async, [&] { return server_.call("GET", "/parked"); });
    // Besides waiting for the park, this makes the handler thread's write to `pending` visible
    // here.
    parked.get_future().wait();
    // From another thread, after the handler returned: the guard writes and logs the reply.
    std::thread([&] { EXPECT_TRUE(pending->Resume([] { Emit(201, "later", "done"); })); }).join();
    reply = answer.get();
  });
  EXPECT_EQ(envelope(reply), bj::parse(R"({"code":201,"data":"later","mesg":"done"})"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with("] 201 done")) << lines[1];
  EXPECT_FALSE(pending->Resume([] { Emit(200, nullptr, "again"); })) << "a second resume ran";

  // A compressing writer cannot park: the request answers the error at once.
  mount("/zipped", {.G = true}, [](Call& call) { call.Park({}); });
  auto zipped = server_.call("GET", "/zipped", headers({{"Accept-Encoding", "gzip"}}));
  // Park raises after the guard has moved to the heap but before an exchange is parked, so
  // ServeHTTP finishes the request at once through that moved guard, and the error envelope still
  // passes through the gzip writer.
  EXPECT_EQ(bj::parse(gunzip(zipped.body)).as_object().at("code"), 500);
}

}  // namespace
}  // namespace kestlib
