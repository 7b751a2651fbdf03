/*
 * Checks the request guard mostly through a loopback HTTP server: the reply envelope, the log
 * lines, the masking of credentials and the network check. A test stores a handler body under a
 * name and calls the route of that name, which runs the body under a new guard. The guard's logger
 * appends to a list shared with the test. Each call empties that list first, so the lines read
 * afterwards belong to the latest request. The tests outside the fixture use small in-memory
 * writers or call the free functions directly.
 */
#include "kestlib/http.h"

#include "logra/log.h"
#include "logra/test_helpers.h"
#include "restle/parser.h"
#include "restle/testing/server.h"

#include "platform/json/tree.h"
#include "platform/stack/stack.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>

// Outside an anonymous namespace, so that the frame names are plain.
namespace kestlib_test {
// Without inlining, this function keeps a stack frame of its own, and the test of raised errors
// looks for its name in the first frame.
[[gnu::noinline]] void raiseTracedBoom() { throw platform::stack::TracedError("boom traced"); }
}  // namespace kestlib_test

namespace kestlib {
namespace {

using restle::testing::headers;
using restle::testing::LoopbackServer;
namespace bj = boost::json;

using Body = std::function<void(platform::httpd::ResponseWriter&, platform::httpd::Request&)>;

// A server whose "/case/<name>" routes run the body of that name under the guard, which logs
// into `lines`.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.router().mount("/case/", [this](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
      // An empty set is passed as null, so a test that adds no network gets a guard without
      // address control.
      Ret guard(w, r, cidrs_.networks().empty() ? nullptr : &cidrs_, [this](std::string_view line) {
        // The handler may log from a thread other than the test's, so both sides take this mutex.
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      });
      if (!guard) return;
      // Set only once the guard has let the request in, which lets a test tell a refused request
      // from a served one.
      ran_ = true;
      // Dropping the 6 characters of "/case/" turns "/case/map" into "map". An unknown name makes
      // at() raise before guard.run, so no envelope is written for it.
      const Body& body = bodies_.at(r.path.substr(6));
      guard.run([&] { body(w, r); });
    });
  }

  platform::httpc::Response call(const std::string& target, const platform::httpc::Headers& h = {},
                                 std::string_view method = "GET") {
    {
      // The lock ends with this block, before the request goes out. Held any longer, it would
      // block the guard's logger while the test waits for the reply.
      std::lock_guard lock(mutex_);
      lines_.clear();
    }
    ran_ = false;
    return server_.call(method, target, h);
  }

  // Gives a copy made under the lock, so tests can examine the lines without holding it.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  LoopbackServer server_;
  std::map<std::string, Body> bodies_;
  platform::net::NetworkSet cidrs_;
  bool ran_ = false;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

bj::value parsedBody(const platform::httpc::Response& reply) { return bj::parse(reply.body); }

TEST_F(GuardTest, WritesTheEnvelopeByteForByte) {
  bodies_["map"] = [](auto&, auto&) {
    bj::object data;
    data["z"] = "<a href=\"x\">&amp;</a>";
    data["a"] = bj::array{1, 2.5, true, nullptr};
    data["\xe4\xb8\xad"] = "\xe6\x96\x87";
    data["empty"] = bj::object();
    data["list"] = bj::array();
    // The keys go in as z, a and so on but must come out sorted by bytes, so the key starting with
    // 0xe4 follows "z" (0x7a). The markup characters must reach the client unescaped.
    Emit(201, platform::json::sortedObject(std::move(data)), "<ok> & done");
  };
  // A body that raises nothing ends as code 200 with null data and an empty mesg.
  bodies_["nothing"] = [](auto&, auto&) {};
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"map",
       "{\n"
       "    \"code\": 201,\n"
       "    \"data\": {\n"
       "        \"a\": [\n"
       "            1,\n"
       "            2.5,\n"
       "            true,\n"
       "            null\n"
       "        ],\n"
       "        \"empty\": {},\n"
       "        \"list\": [],\n"
       "        \"z\": \"<a href=\\\"x\\\">&amp;</a>\",\n"
       "        \"\xe4\xb8\xad\": \"\xe6\x96\x87\"\n"
       "    },\n"
       "    \"mesg\": \"<ok> & done\"\n"
       "}\n"},
      {"nothing",
       "{\n"
       "    \"code\": 200,\n"
       "    \"data\": null,\n"
       "    \"mesg\": \"\"\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    auto reply = call(std::string("/case/") + c.name);
    EXPECT_EQ(reply.status, 200) << c.name;  // every envelope goes out with status 200
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
}

TEST_F(GuardTest, TurnsEveryOtherRaiseIntoCode500WithItsText) {
  // Static, because the body throws its address: the finisher copies from the pointer after the
  // body's own frame has gone.
  static const HttpReply pointed(208, "kept", "pointed");
  bodies_["traced"] = [](auto&, auto&) { kestlib_test::raiseTracedBoom(); };
  bodies_["runtime"] = [](auto&, auto&) { throw std::runtime_error("boom"); };
  // This is a const char*, not a std::exception, so it reaches the catch-all branch of
  // toHttpReply, where logra::ErrorText supplies the mesg.
  bodies_["text"] = [](auto&, auto&) { throw "boom"; };
  bodies_["string"] = [](auto&, auto&) { throw std::string("boom string"); };
  bodies_["int"] = [](auto&, auto&) { throw 42; };
  bodies_["pointer"] = [](auto&, auto&) { throw &pointed; };
  // A null pointer counts as nothing raised, so the expected reply is 200 and not 500.
  bodies_["null"] = [](auto&, auto&) { throw static_cast<const HttpReply*>(nullptr); };
  bodies_["reader"] = [](auto&, auto& r) {
    restle::Parser parser;
    parser.Init("/case/reader", {{.Name = "n", .Type = "int"}});
    parser.Parse(r).String("n");  // the wrong reader for an int
  };
  struct Case {
    const char* name;
    int code;
    const char* mesg;
  } cases[] = {
      {"traced", 500, "boom traced"},
      {"runtime", 500, "boom"},
      {"text", 500, "boom"},
      {"string", 500, "boom string"},
      {"int", 500, "unknown exception of type int"},
      {"pointer", 208, "pointed"},
      {"null", 200, ""},
      {"reader", 500, "parameter 'n' is []int64, not string"},
  };
  for (const auto& c : cases) {
    auto reply = call(std::string("/case/") + c.name);
    ASSERT_EQ(reply.status, 200) << c.name;
    auto envelope = parsedBody(reply).as_object();
    EXPECT_EQ(envelope.at("code"), c.code) << c.name;
    EXPECT_EQ(envelope.at("mesg"), c.mesg) << c.name;
    // The two pointer cases end as 208 and 200 and carry no call stack, so the frame checks are
    // for code 500 only.
    if (c.code != 500) continue;
    const auto& frames = envelope.at("data").as_array();
    ASSERT_FALSE(frames.empty()) << c.name;
    for (const auto& frame : frames) EXPECT_TRUE(frame.as_string().starts_with("(")) << c.name << ": " << frame;
    auto lines = this->lines();
    // A served request logs three lines: the request, the code with its mesg, and the elapsed
    // time.
    ASSERT_EQ(lines.size(), 3u) << c.name;
    EXPECT_TRUE(lines[1].ends_with(std::string(" 500 ") + c.mesg)) << lines[1];
  }
  auto traced = parsedBody(call("/case/traced")).as_object();
  EXPECT_NE(traced.at("data").as_array().at(0).as_string().find("kestlib_test::raiseTracedBoom()"), std::string::npos)
      << traced.at("data");
  // The framework's own errors start at the function that raised, not at their machinery.
  auto reader = parsedBody(call("/case/reader")).as_object();
  EXPECT_NE(reader.at("data").as_array().at(0).as_string().find("restle::Result::"), std::string::npos)
      << reader.at("data");
  // The pointed-to reply keeps its own data; no frames replace it.
  auto pointer = parsedBody(call("/case/pointer")).as_object();
  EXPECT_EQ(pointer.at("data"), "kept");
}

TEST_F(GuardTest, CodeZeroWritesNothingMoreAndLogsNoReplyLine) {
  bodies_["own"] = [](platform::httpd::ResponseWriter& w, auto&) {
    w.header().set("Content-Type", "image/png");
    w.writeHeader(203);
    w.write("own bytes");
    // Code 0 tells the finisher that the body has already answered, so status, type and bytes must
    // stay as written above.
    Emit(0, nullptr, "ignored");
  };
  auto reply = call("/case/own");
  EXPECT_EQ(reply.status, 203);
  EXPECT_EQ(reply.body, "own bytes");
  EXPECT_EQ(reply.headers.get("Content-Type"), "image/png");
  auto lines = this->lines();
  // Code 0 skips the reply line along with the envelope, which leaves the request line and the
  // elapsed line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("> GET /case/own"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] elapsed "), std::string::npos) << lines[1];
}

TEST_F(GuardTest, RedirectCodesSendTheClientToTheURLInData) {
  for (int code : {301, 302, 303, 307, 308}) {
    bodies_["to"] = [code](auto&, auto&) { Emit(code, "https://example.org/next?a=1&b=2", "moved"); };
    auto reply = call("/case/to");
    EXPECT_EQ(reply.status, code);
    EXPECT_EQ(reply.headers.get("Location"), "https://example.org/next?a=1&b=2") << code;
    auto lines = this->lines();
    ASSERT_EQ(lines.size(), 3u) << code;
    // The code and mesg are logged for a redirect too, although its mesg is not sent in an
    // envelope.
    EXPECT_TRUE(lines[1].ends_with("] " + std::to_string(code) + " moved")) << lines[1];
  }
  // Other 3xx codes are envelopes like any other.
  bodies_["304"] = [](auto&, auto&) { Emit(304, "/x", "not modified"); };
  // 304 is not among the five redirect codes, so "/x" is ordinary data and the HTTP status stays
  // 200.
  auto plain = call("/case/304");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(parsedBody(plain).at("code"), 304);
  // A redirect without a text to go to cannot be followed; it is not reported as one.
  bodies_["nowhere"] = [](auto&, auto&) { Emit(302, 17, "moved"); };
  auto nowhere = call("/case/nowhere");
  EXPECT_EQ(nowhere.status, 200);
  EXPECT_FALSE(nowhere.headers.has("Location"));
  EXPECT_EQ(nowhere.body, "kestlib.Ret: redirect location is not a text");
}

TEST_F(GuardTest, DataTheEncoderRefusesGivesAPlainText) {
  // JSON has no form for NaN, so the encoder raises. The guard answers with the encoder's text
  // instead, and none of the array is sent.
  bodies_["nan"] = [](auto&, auto&) { Emit(200, bj::array{1, std::numeric_limits<double>::quiet_NaN()}, "OK"); };
  auto reply = call("/case/nan");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "kestlib.Ret: json: unsupported value: NaN");
  EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(GuardTest, KeepsAStatusTheHandlerAlreadySent) {
  bodies_["sent"] = [](platform::httpd::ResponseWriter& w, auto&) {
    w.writeHeader(202);
    Emit(409, nullptr, "conflict");
  };
  auto reply = call("/case/sent");
  // The first status sent stands. The envelope still follows as the body, so the client learns of
  // the 409 from its code field.
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(parsedBody(reply).at("code"), 409);
}

TEST_F(GuardTest, LogsTheRequestWithCredentialsMasked) {
  bodies_["m"] = [](auto&, auto&) { Emit(200, nullptr, "OK"); };
  // Names are decoded before they are compared but logged as written: "%74" is "t", so its value
  // is masked while the name keeps its escape. The comparison is exact, so "T" and "tt" keep their
  // values. A parameter without "=" or with an empty value has nothing to mask, and empty pieces
  // between "&" signs are kept.
  struct Case {
    const char* target;
    const char* logged;
  } cases[] = {
      {"/case/m", "/case/m"},
      {"/case/m?t=abc&x=1", "/case/m?t=***&x=1"},
      {"/case/m?token=a&otp=123456&pass=p+q&password=secret%21&opToken=o&code=c&auth=old&access_token=z&keep=v",
       "/case/m?token=***&otp=***&pass=***&password=***&opToken=***&code=***&auth=***&access_token=***&keep=v"},
      {"/case/m?%74=hidden&%6F%70%54oken=x", "/case/m?%74=***&%6F%70%54oken=***"},
      {"/case/m?x=1&t=a&t=b", "/case/m?x=1&t=***&t=***"},
      {"/case/m?t=a%26b&y=2", "/case/m?t=***&y=2"},
      {"/case/m?a=1&&t=x&", "/case/m?a=1&&t=***&"},
      {"/case/m?t&t=", "/case/m?t&t="},
      {"/case/m?T=kept&tt=kept&xt=kept&codes=kept", "/case/m?T=kept&tt=kept&xt=kept&codes=kept"},
      {"/case/m?x=t%3Dvisible", "/case/m?x=t%3Dvisible"},
  };
  const std::regex requestLine(R"(^\[([0-9a-f]{8})@unknown\]127\.0\.0\.1:[0-9]+> GET (.*)$)");
  // A target of 1 MB would fill the log with few requests: the line carries its start and length.
  const std::string huge = "/case/m?x=" + std::string(1000000, 'a') + "&t=secret";
  // The first 4096 bytes hold no credential, so the raw start equals the masked one, and
  // "t=secret" lies beyond the cut. The length told is that of the whole target: 10 + 1000000 + 9
  // = 1000019 bytes.
  const std::string cut = huge.substr(0, 4096) + "... (" + std::to_string(huge.size()) + " bytes)";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Case holds bare pointers, so huge and cut must live until the loop has ended.
  all.push_back({huge.c_str(), cut.c_str()});
  for (const auto& c : all) {
    auto reply = call(c.target);
    ASSERT_EQ(reply.status, 200) << c.target;
    auto lines = this->lines();
    ASSERT_EQ(lines.size(), 3u) << c.target;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, requestLine)) << lines[0];
    EXPECT_EQ(m[2].str(), c.logged) << c.target;
    // The id from the request line goes into both checks below, which proves that the three lines
    // carry the same one.
    const std::string id = m[1].str();
    EXPECT_EQ(lines[1], "[" + id + "] 200 OK");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("^\\[" + id + "\\] elapsed [0-9]+ millis$"))) << lines[2];
  }
}

TEST_F(GuardTest, NamesTheClientVersionAndDrawsAnIdPerRequest) {
  bodies_["v"] = [](auto&, auto&) {};
  call("/case/v", headers({{"X-Version", "3.2.1"}}), "DELETE");
  auto first = lines();
  ASSERT_FALSE(first.empty());
  // The value of X-Version takes the place of "unknown", and the method is logged as sent.
  EXPECT_TRUE(std::regex_match(first[0], std::regex(R"(^\[[0-9a-f]{8}@3\.2\.1\]127\.0\.0\.1:[0-9]+> DELETE /case/v$)")))
      << first[0];
  call("/case/v");
  auto second = lines();
  ASSERT_FALSE(second.empty());
  // The first 10 characters are the bracket, the 8 id digits and "@", so only the ids can make
  // them differ.
  EXPECT_NE(first[0].substr(0, 10), second[0].substr(0, 10));
}

TEST_F(GuardTest, RefusesClientsOutsideTheAllowedNetworks) {
  bodies_["a"] = [](auto&, auto&) { Emit(200, nullptr, "OK"); };
  struct Case {
    const char* name;
    std::vector<const char*> networks;
    bool served;
  } cases[] = {
      {"no control", {}, true},
      {"loopback allowed", {"127.0.0.0/8", "::1/128"}, true},
      {"only another network", {"10.0.0.0/8"}, false},
      {"only IPv6 loopback", {"::1/128"}, false},
  };
  for (const auto& c : cases) {
    // The fixture's set is emptied for each case, or networks of an earlier case would still let
    // the client in.
    cidrs_ = {};
    for (const char* n : c.networks) cidrs_.add(platform::net::Network::parse(n));
    auto reply = call("/case/a?t=secret");
    auto lines = this->lines();
    EXPECT_EQ(ran_, c.served) << c.name;
    if (c.served) {
      EXPECT_EQ(reply.status, 200) << c.name;
      EXPECT_EQ(lines.size(), 3u) << c.name;
      continue;
    }
    EXPECT_EQ(reply.status, 404) << c.name;
    EXPECT_EQ(reply.body, "Not Found") << c.name;
    EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    // A refused request logs its target, with the credential masked, and the rejection. The
    // finisher does nothing for it, so no reply line or elapsed line follows.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_TRUE(lines[0].ends_with("> GET /case/a?t=***")) << lines[0];
    // Nine characters are the bracket and the 8 id digits, so the rejection must carry the id of
    // the request it refuses.
    EXPECT_EQ(lines[1], lines[0].substr(0, 9) + "] rejected due to requestor address control") << c.name;
  }
}

TEST(Ret, FinishesOnceAndWritesToStandardErrorWithoutALogger) {
  // Standard error goes to a file while the guard runs.
  char path[] = "/tmp/kestlib_ret_stderrXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Keeps a second descriptor for the real standard error, which is put back once the guard is
  // done.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  struct Writer : platform::httpd::ResponseWriter {
    platform::httpd::Headers h;
    std::string body;
    int status = 0;
    platform::httpd::Headers& header() override { return h; }
    void writeHeader(int s) override {
      // Only the first status counts, so the implied 200 of a later write cannot replace one
      // already set.
      if (status == 0) status = s;
    }
    void write(std::string_view d) override {
      writeHeader(200);
      body += d;
    }
    bool headerWritten() const override { return status != 0; }
  } w;
  platform::httpd::Request r;
  r.method = "GET";
  r.target = "/x?otp=1";
  r.remoteAddr = "127.0.0.1:9";
  {
    // A null logger makes an empty std::function, which sends the lines to standard error.
    Ret guard(w, r, nullptr, nullptr);
    guard.finish(nullptr);
    // The guard has already finished, so this error must leave neither a log line nor a second
    // envelope.
    guard.finish(std::make_exception_ptr(std::runtime_error("late")));
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::close(fd);
  ::unlink(path);
  // The pattern must match the whole text, so any line from the second finish would fail it. The
  // blank after 200 separates the code from the mesg, which is empty here.
  EXPECT_TRUE(std::regex_match(text.str(), std::regex(R"(\[[0-9a-f]{8}@unknown\]127\.0\.0\.1:9> GET /x\?otp=\*\*\*
\[[0-9a-f]{8}\] 200 
\[[0-9a-f]{8}\] elapsed [0-9]+ millis
)"))) << text.str();
  // The body must be exactly one envelope; a second one would be appended to it.
  EXPECT_EQ(w.body, "{\n    \"code\": 200,\n    \"data\": null,\n    \"mesg\": \"\"\n}\n");
}

TEST(Ret, TakesTheProgramsLograLogger) {
  logra_test::CapturedRecords captured;
  struct Writer : platform::httpd::ResponseWriter {
    platform::httpd::Headers h;
    bool sent = false;
    platform::httpd::Headers& header() override { return h; }
    void writeHeader(int) override { sent = true; }
    void write(std::string_view) override { sent = true; }
    bool headerWritten() const override { return sent; }
  } w;
  platform::httpd::Request r;
  r.method = "GET";
  // The braces check that a target is logged as plain text: "{{a}}" must come out unchanged and
  // not be taken for a format placeholder.
  r.target = "/x?pass=p&{{a}}=1";
  r.remoteAddr = "[::1]:7";
  Ret guard(w, r, nullptr, logra::Emitter());
  guard.run([] { Emit(200, nullptr, "OK"); });
  auto items = captured.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Mesg, "[" + guard.id() + "@unknown][::1]:7> GET /x?pass=***&{{a}}=1");
  // The logger passes on the finished line alone, so the record has no attributes.
  EXPECT_TRUE(items[0].Attr.empty());
  EXPECT_EQ(items[1].Mesg, "[" + guard.id() + "] 200 OK");
}

TEST(Ret, DrawsDistinctIdsOfEightHexDigitsOnEveryThread) {
  // Discards what it is given, since these guards are made only for their ids.
  struct Writer : platform::httpd::ResponseWriter {
    platform::httpd::Headers h;
    platform::httpd::Headers& header() override { return h; }
    void writeHeader(int) override {}
    void write(std::string_view) override {}
    bool headerWritten() const override { return false; }
  };
  constexpr int kThreads = 4, kPerThread = 100;
  // Sized before the threads start, and each thread appends only to its own list, so no lock is
  // needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Writer w;
      platform::httpd::Request r;
      r.method = "GET";
      r.target = "/x";
      // The temporary guard lives until the end of the statement, so push_back copies the id while
      // it still exists. No finisher runs.
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(Ret(w, r, nullptr, [](std::string_view) {}).id());
    });
  }
  // The lists may be read only after every thread has ended.
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
      distinct.insert(id);
    }
  }
  // All 400 ids must differ. Threads whose generators started from the same state would draw equal
  // ones. With 79800 pairs among 2^32 possible ids, a chance repeat comes about once in 54000
  // runs.
  EXPECT_EQ(distinct.size(), std::size_t{kThreads * kPerThread}) << "threads must not draw the same ids";
}

TEST(toHttpReply, NothingRaisedIsSuccessWithoutData) {
  auto reply = toHttpReply(nullptr);
  EXPECT_EQ(reply.Code, 200);
  EXPECT_TRUE(reply.Data.is_null());
  EXPECT_EQ(reply.Mesg, "");
  // A raised HttpReply passes through with its code, data and mesg and is not turned into a 500.
  auto passed = toHttpReply(std::make_exception_ptr(Reply(404, bj::array{"x"}, "none")));
  EXPECT_EQ(passed.Code, 404);
  EXPECT_EQ(passed.Data, (bj::array{"x"}));
  EXPECT_EQ(passed.Mesg, "none");
}

TEST(checkArgs, RaisesThe400ListInTheOrderFound) {
  restle::Parser parser;
  // Two parameters have a type that a value can break, and "c" is left out of both queries without
  // counting as an error.
  parser.Init("/x", {{.Name = "a", .Type = "int", .Required = true}, {.Name = "b", .Type = "bool"}, {.Name = "c"}});
  platform::httpd::Request good;
  good.method = "GET";
  good.path = "/x";
  good.rawQuery = "a=1&b=true";
  EXPECT_NO_THROW(checkArgs(parser.Parse(good)));
  platform::httpd::Request bad = good;
  // The query names "b" first while the parser was given "a" first. The checks below compare with
  // the order of Errs(), so they hold whichever order the parser reports.
  bad.rawQuery = "b=maybe&a=x";
  auto result = parser.Parse(bad);
  ASSERT_EQ(result.Errs().size(), 2u);
  try {
    checkArgs(result);
    // Reached only if checkArgs returns, which would otherwise let the test pass without a check.
    ADD_FAILURE() << "nothing raised";
  } catch (const HttpReply& reply) {
    EXPECT_EQ(reply.Code, 400);
    EXPECT_EQ(reply.Mesg, "调用参数错误");
    ASSERT_TRUE(reply.Data.is_array());
    ASSERT_EQ(reply.Data.as_array().size(), 2u);
    // Each entry is the parser's own text, unchanged and at the same position.
    EXPECT_EQ(reply.Data.as_array()[0], bj::value(result.Errs()[0]));
    EXPECT_EQ(reply.Data.as_array()[1], bj::value(result.Errs()[1]));
  }
}

TEST(fromDevOps, KnowsTheOperatorsApps) {
  struct Case {
    const char* agent;  // null: no header
    bool devops;
  } cases[] = {
      {"Mozilla/5.0 (Linux; Android 13)", true},
      {"PloverMast/2.1", true},
      {"okhttp ANDROID", true},
      {"Mozilla/5.0 (iPhone)", false},
      {"curl/7.88", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    platform::httpd::Request r;
    // Null leaves the header out, while "" adds it with an empty value. Neither contains a known
    // name, so both must give false.
    if (c.agent) r.headers.add("User-Agent", c.agent);
    EXPECT_EQ(fromDevOps(r), c.devops) << (c.agent ? c.agent : "(none)");
  }
}

}  // namespace
}  // namespace kestlib
