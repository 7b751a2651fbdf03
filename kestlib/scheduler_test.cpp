/*
 * Checks the path of a call to a scheduler: a registry row becomes an address, the address and a
 * path become a URL, the reply body is decoded into an envelope, and the envelope becomes the
 * answer to the original request. The URL, envelope and relay tests are plain function calls over
 * tables of cases. SchedulerCallTest sends real HTTP to a loopback server whose handler records
 * each request and answers with the status and body set beforehand. The last test uses a bare
 * listening socket instead, so that no answer comes. Failures are mostly compared by their text.
 */
#include "kestlib/scheduler.h"

#include "kestlib/http.h"

#include "platform/json/encode.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"
#include "restle/testing/server.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace kestlib {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// The expected strings in the tables have their members in sorted order, whatever the order of the
// input: token before expire goes in, expire before token comes out.
std::string compact(const bj::value& v) { return platform::json::encode(v, {.indent = 0, .newline = false}); }

// Catches TracedError only; an exception of another type passes through and fails the test. The
// fallback text makes a call that raised nothing show up readably in the failed comparison.
std::string raisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::stack::TracedError& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(SchedulerUrl, BuildsTheBaseOfTheRowAndRefusesPortsOutsideTheRange) {
  struct Case {
    SchedulerAddr at;
    std::vector<std::string> path;
    platform::httpc::QueryParams query;
    const char* url;
  } cases[] = {
      {{"03ab", "10.0.0.7", 8080}, {"api", "login"}, {{"t", "abc"}}, "http://10.0.0.7:8080/api/login?t=abc"},
      {{"03ab", "::1", 1}, {"api", "node"}, {{"network", "B:1"}}, "http://[::1]:1/api/node?network=B%3A1"},
      {{"03ab", "sched.example.com", 65535}, {"api", "topology"}, {{"t", "a&b=c"}},
       "http://sched.example.com:65535/api/topology?t=a%26b%3Dc"},
  };
  // An IPv6 host gets brackets, so that its colons stay apart from the one before the port.
  // Reserved characters in a query value are escaped: a&b=c travels as a%26b%3Dc and cannot turn
  // into a second parameter. Ports 1 and 65535 are the accepted ends of the range.
  for (const auto& c : cases) EXPECT_EQ(schedulerUrl(c.at, c.path, c.query), c.url) << c.url;

  // The nearest values outside both ends, then 2^40, whose low 32 bits are all zero: if the port
  // were narrowed before the check, the message would show 0 instead of the full number.
  for (std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536}, std::int64_t{1} << 40}) {
    EXPECT_EQ(raisedText([&] { schedulerUrl({"03deadbeef", "127.0.0.1", port}, {"api", "auth"}); }),
              "scheduler '03deadbeef': invalid http_port " + std::to_string(port));
  }
  // A slash or question mark in the host would shift the rest of the URL into path and query, so
  // such a host is refused, not escaped.
  EXPECT_NE(raisedText([] { schedulerUrl({"03", "evil.com/x?", 80}, {"api"}); }).find("invalid host"), std::string::npos);
}

TEST(SchedulerAddr, ReadsTheRegistryColumns) {
  // The port column is text and comes out as a number. The IPv6 host stays without brackets here;
  // they belong to the URL.
  rowkit::Record row{{"ident", "03abc"}, {"host", "::1"}, {"http_port", "6482"}, {"type", "A"}};
  SchedulerAddr at = schedulerAddr(row);
  EXPECT_EQ(at.ident, "03abc");
  EXPECT_EQ(at.host, "::1");
  EXPECT_EQ(at.httpPort, 6482);
}

TEST(DecodeEnvelope, TakesObjectsWithAnIntegerCode) {
  struct Case {
    const char* name;
    std::string body;
    int code;
    const char* data;  // compact JSON
    std::string mesg;
  } cases[] = {
      {"whole", R"({"code":200,"data":{"token":"x","expire":1},"mesg":"OK"})", 200, R"({"expire":1,"token":"x"})", "OK"},
      {"no data", R"({"code":401,"mesg":"token expired"})", 401, "null", "token expired"},
      {"no mesg", R"({"code":200,"data":[1,2]})", 200, "[1,2]", ""},
      {"null mesg", R"({"code":404,"data":null,"mesg":null})", 404, "null", ""},
      {"code 0", R"({"code":0})", 0, "null", ""},
      {"negative", R"({"code":-1,"mesg":"x"})", -1, "null", "x"},
      {"extra members", R"({"code":200,"extra":true,"mesg":"m"})", 200, "null", "m"},
      {"invalid UTF-8 kept", "{\"code\":500,\"mesg\":\"bad \xff byte\"}", 500, "null", "bad \xff byte"},
      // Relayed numbers keep their value: integers beyond 2^53 and doubles alike.
      {"numbers", R"({"code":200,"data":{"big":18446744073709551615,"neg":-9007199254740993,"pi":3.141592653589793,"e":1e+21}})",
       200, R"({"big":18446744073709551615,"e":1e+21,"neg":-9007199254740993,"pi":3.141592653589793})", ""},
  };
  // Absent and null data both decode to null, and an absent or null mesg to empty text, so a
  // caller cannot tell them apart. In the numbers case, -9007199254740993 is -(2^53 + 1), which a
  // double would round to an even neighbour.
  for (const auto& c : cases) {
    HttpReply reply = decodeEnvelope(c.body);
    EXPECT_EQ(reply.Code, c.code) << c.name;
    EXPECT_EQ(compact(reply.Data), c.data) << c.name;
    EXPECT_EQ(reply.Mesg, c.mesg) << c.name;
  }
}

// The code has to be written as an integer and fit an int. 200.0 and 2e2 are refused although they
// equal 200, and 4294967496 is 2^32 + 200, which would pass for 200 if it were cut to 32 bits.
TEST(DecodeEnvelope, RefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"junk", "<html>502 Bad Gateway</html>"},
      {"cut off", R"({"code":200,"data":)"},
      {"array", R"([200,null,"OK"])"},
      {"number", "200"},
      {"null", "null"},
      {"no code", R"({"data":1,"mesg":"OK"})"},
      {"null code", R"({"code":null})"},
      {"text code", R"({"code":"200"})"},
      {"fraction", R"({"code":200.5})"},
      {"whole double", R"({"code":200.0})"},
      {"exponent", R"({"code":2e2})"},
      {"beyond int", R"({"code":4294967496})"},
      {"beyond int64", R"({"code":18446744073709551615})"},
      {"mesg not text", R"({"code":200,"mesg":5})"},
      {"mesg object", R"({"code":200,"mesg":{}})"},
  };
  // rfind at position 0 is a prefix test: the reason after the colon is free to differ from case
  // to case.
  for (const auto& c : cases) {
    EXPECT_EQ(raisedText([&] { decodeEnvelope(c.body); }).rfind("invalid scheduler reply: ", 0), 0u) << c.name;
  }
}

TEST(Relay, PassesEnvelopesButCodeZeroAndRedirectsBecome502) {
  struct Case {
    int code;
    bool replaced;
  } cases[] = {{200, false}, {208, false}, {300, false}, {304, false}, {401, false}, {404, false}, {412, false},
               {500, false}, {503, false}, {-1, false}, {0, true},   {301, true},  {302, true},  {303, true},
               {307, true},  {308, true}};
  // Replaced are 0 and the redirects 301, 302, 303, 307 and 308; 300, 304 and even -1 go through
  // unchanged.
  for (const auto& c : cases) {
    HttpReply envelope(c.code, bj::parse(R"({"to":"http://evil.example/"})"), "scheduler says");
    HttpReply out = relayable(envelope);
    if (c.replaced) {
      // The data is dropped along with the code, so the URL in it does not reach the client. The
      // scheduler's code survives only inside the message.
      EXPECT_EQ(out.Code, 502) << c.code;
      EXPECT_TRUE(out.Data.is_null()) << c.code;
      EXPECT_EQ(out.Mesg, "invalid scheduler reply (code " + std::to_string(c.code) + ")");
    } else {
      EXPECT_EQ(out.Code, c.code);
      EXPECT_EQ(compact(out.Data), R"({"to":"http://evil.example/"})") << c.code;
      EXPECT_EQ(out.Mesg, "scheduler says") << c.code;
    }
    // As the request guard answers it.
    HttpReply answered(-2, nullptr, "");
    // relay has to raise in every case, even for a 200, and its answer is recovered from the
    // exception. The -2 set above is no code of the table, so a relay that merely returned would
    // fail the checks below.
    try {
      relay(envelope);
    } catch (...) {
      answered = toHttpReply(std::current_exception());
    }
    EXPECT_EQ(answered.Code, out.Code) << c.code;
    EXPECT_EQ(answered.Mesg, out.Mesg) << c.code;
  }
}

TEST(Relay, RaisedAsTextTheRequestAnswers500WithTheSchedulersMesg) {
  HttpReply answered(0, nullptr, "");
  try {
    // Unlike relay, raiseMesg gives up the envelope's code: the 401 becomes an ordinary 500 that
    // keeps only the message.
    raiseMesg(Reply(401, nullptr, "token expired"));
  } catch (...) {
    answered = toHttpReply(std::current_exception());
  }
  EXPECT_EQ(answered.Code, 500);
  EXPECT_EQ(answered.Mesg, "token expired");
  EXPECT_TRUE(answered.Data.is_array()) << "the call stack";
}

// A scheduler of the tests: records what arrives, answers what the test sets.
class SchedulerCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.router().mount("/api/", [this](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
      {
        // Guards the list of requests only. The status and body are read outside the lock, so a
        // test sets them before it sends a call.
        std::lock_guard lock(mutex_);
        seen_.push_back(r);
      }
      w.writeHeader(status_);
      w.write(body_);
    });
  }
  // The port is the one the server reports, and the ident returns in the error text of the bad
  // port case.
  SchedulerAddr at() const { return {"03feed", "127.0.0.1", server_.port()}; }

  restle::testing::LoopbackServer server_;
  std::mutex mutex_;
  std::vector<platform::httpd::Request> seen_;
  // This is the status of the HTTP reply; the code inside the body is separate and does not follow
  // it.
  int status_ = 200;
  std::string body_ = R"({"code":200,"data":null,"mesg":"OK"})";
};

TEST_F(SchedulerCallTest, SendsTheQueryAndTheFormInOrder) {
  auto got = callScheduler(at(), {.path = {"api", "login"}, .query = {{"t", "a b+c"}}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(decodeEnvelope(got.body).Mesg, "OK");
  callScheduler(at(), {.method = "POST",
                       .path = {"api", "network"},
                       .form = platform::httpc::QueryParams{{"name", "A:x"}, {"props", "image:cover.jpg,title:T"},
                                                            {"t", "tok"}, {"title", "T&T"}, {"valid", "1"}}});
  // An empty form is still a form: the content type is sent with an empty body. The DELETE after
  // it has no form and therefore no content type.
  callScheduler(at(), {.method = "POST", .path = {"api", "node"}, .query = {{"serial", "S1"}},
                       .form = platform::httpc::QueryParams{}});
  callScheduler(at(), {.method = "DELETE", .path = {"api", "node"}, .query = {{"serial", "S1"}}});
  // Must stop the test on a different count, because the lines below index the list up to 3.
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_[0].method, "GET");
  EXPECT_EQ(seen_[0].target, "/api/login?t=a%20b%2Bc");
  EXPECT_EQ(seen_[1].method, "POST");
  EXPECT_EQ(seen_[1].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen_[1].body, "name=A%3Ax&props=image%3Acover.jpg%2Ctitle%3AT&t=tok&title=T%26T&valid=1");
  EXPECT_EQ(seen_[2].target, "/api/node?serial=S1");
  EXPECT_EQ(seen_[2].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen_[2].body, "");
  EXPECT_EQ(seen_[3].method, "DELETE");
  EXPECT_EQ(seen_[3].headers.get("Content-Type"), "");
}

TEST_F(SchedulerCallTest, StatusLinesLimitsAndBadPortsFail) {
  status_ = 503;
  // callScheduler hands back a 503 like any other reply; it becomes an error only in
  // requireStatus200.
  auto got = callScheduler(at(), {.path = {"api", "node"}});
  EXPECT_EQ(raisedText([&] { requireStatus200(got); }), "503 Service Unavailable");
  status_ = 200;
  EXPECT_NO_THROW(requireStatus200(callScheduler(at(), {.path = {"api", "node"}})));

  // 2000 blanks and the 12 characters of the envelope make 2012 bytes. A limit of 2012 therefore
  // passes and 2011 fails: the limit itself is still allowed. Leading blanks are valid JSON, so
  // decoding succeeds.
  body_ = std::string(2000, ' ') + R"({"code":200})";
  EXPECT_EQ(decodeEnvelope(callScheduler(at(), {.path = {"api", "auth"}, .replyLimit = 2012}).body).Code, 200);
  EXPECT_NE(raisedText([&] { callScheduler(at(), {.path = {"api", "auth"}, .replyLimit = 2011}); }).find("reply body over"),
            std::string::npos);

  // The port is checked before anything is sent, which the unchanged number of requests shows. The
  // exact error text also proves that the query value is not in it.
  std::size_t before = seen_.size();
  SchedulerAddr badPort = at();
  badPort.httpPort = 70000;
  EXPECT_EQ(raisedText([&] { callScheduler(badPort, {.path = {"api", "auth"}, .query = {{"t", "secret"}}}); }),
            "scheduler '03feed': invalid http_port 70000");
  EXPECT_EQ(seen_.size(), before) << "nothing was sent";
}

TEST(SchedulerCall, APeerThatNeverAnswersFailsAtTheTimeOutWithoutTheToken) {
  // Listens, never accepts: the connection completes and nobody answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname then reads it back in
  // network byte order, hence ntohs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  SchedulerAddr silent{"03", "127.0.0.1", ntohs(address.sin_port)};
  std::string text = raisedText([&] {
    callScheduler(silent, {.path = {"api", "login"}, .query = {{"t", "s3cr3t"}}, .timeout = 200ms});
  });
  ::close(fd);
  // Also catches a call that raised nothing, since the fallback text of raisedText holds no path.
  // The query is left out of the error because it carries the token.
  EXPECT_NE(text.find("/api/login"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestlib
