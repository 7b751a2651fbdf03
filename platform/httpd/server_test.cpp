/*
 * Runs a real server on a free loopback port and checks from outside what clients see of it:
 * routing, framing, limits, time-outs, parked exchanges and shut-down. The fixture owns the
 * router, the server and the captured error log; a test mounts its routes, starts the server, then
 * talks to it through httpc::call, or through RawClient where the exact bytes or the state of the
 * connection matter. Handlers run on the server's threads, so what they share with a test goes
 * through atomics, locks or copies made before the reply. Connections end asynchronously, so the
 * helpers poll until a deadline instead of checking once. Tests of requests under way use handlers
 * that report their arrival and then wait for the test to let them go.
 */
#include "platform/httpd/server.h"

#include "platform/httpc/client.h"
#include "platform/httpd/testing/raw_client.h"
#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::httpd {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::RawClient;

// Passed to each httpc::call here. It is far longer than a loopback answer takes, so that a slow
// machine does not fail a test, yet a server that never answers cannot hold one for ever.
constexpr auto kCallTimeout = 30s;

class ServerTest : public ::testing::Test {
 protected:
  // Listens before starting, because port() has a value only once listen() succeeded and tests
  // connect as soon as this returns. Port 0 lets the system pick a free port, so that test runs
  // side by side do not collide, and no host means both address families. The caller's errorLog is
  // overwritten. A second call in one test replaces the running server.
  void startServer(ServerOptions options = {}) {
    options.errorLog = [this](const std::string& line) {
      // The server reports errors from its own threads while the test may be reading the log, so
      // writer and readers share this mutex.
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    };
    server_ = std::make_unique<Server>(router_, options);
    server_->listen(0);
    server_->start();
  }

  std::uint16_t port() const { return server_->port(); }

  // Pastes the host in as given, so an IPv6 address has to come with its brackets, as in "[::1]".
  // The target is not escaped either: tests rely on their percent escapes being passed on
  // unchanged.
  std::string url(const std::string& target, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port()) + target;
  }

  httpc::Response get(const std::string& target) { return httpc::call("GET", url(target), kCallTimeout); }

  // Gives a copy made under the lock, with a newline after each entry. The text is empty exactly
  // when nothing was logged, which lets a test assert silence by comparing with "".
  std::string logText() {
    std::lock_guard lock(logMutex_);
    std::string text;
    for (const auto& line : log_) text += line + "\n";
    return text;
  }

  // Waits (generously) until the server holds at most `count` connections.
  bool connectionsDropTo(std::size_t count) {
    // A client may see its connection close before the server has taken it off its count, so one
    // immediate check would fail now and then. Polling every 10 ms returns soon after the count
    // drops; a count that stays too high gives false after 10 s.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (server_->connections() <= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared before the server because the server requires its router to outlive it: members are
  // destroyed in reverse order, so the server goes first.
  Router router_;
  std::unique_ptr<Server> server_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// Checks the two headers that the server's own short answers carry, redirects and refusals alike.
// The name only labels a failure, so that a table-driven test shows which case broke.
void expectPlainText(const httpc::Headers& headers, const std::string& name) {
  EXPECT_EQ(headers.get("Content-Type"), "text/plain; charset=utf-8") << name;
  EXPECT_EQ(headers.get("X-Content-Type-Options"), "nosniff") << name;
}

// The route answers with its own pattern, so the reply's body tells which of several overlapping
// routes was chosen. The pattern is captured by value, since the handler stays in the router after
// this call returns.
HandlerFunc answerPattern(std::string pattern) {
  return [pattern](ResponseWriter& w, Request&) { w.write(pattern); };
}

// A pattern ending in a slash covers everything below it, one without matches only itself, which
// is why "/apix" gets 404. "/api/cfg/net" fits both "/api/" and "/api/cfg/", and the longer one
// answers. "/api/cfg" also lies below "/api/", yet it is redirected to "/api/cfg/", because adding
// the missing slash comes before falling back to a shorter pattern.
TEST_F(ServerTest, RoutesByLongestPatternAndRedirectsBeforeAnyHandler) {
  for (const char* pattern : {"/api", "/api/", "/api/cfg/", "/dl/"}) router_.mount(pattern, answerPattern(pattern));
  startServer();
  struct Case {
    const char* target;
    int status;
    const char* body;      // checked for 200
    const char* location;  // checked for 301
  } cases[] = {
      {"/api", 200, "/api", ""},
      {"/api/", 200, "/api/", ""},
      {"/api/x/y?z=1", 200, "/api/", ""},
      {"/api/cfg/net", 200, "/api/cfg/", ""},
      {"/api/cfg", 301, "", "/api/cfg/"},
      {"/apix", 404, "", ""},
      {"/dl/some/file.bin", 200, "/dl/", ""},
      {"/dl", 301, "", "/dl/"},
      {"/dl?x=1&t=2", 301, "", "/dl/?x=1&t=2"},
      {"//api//x?t=abc", 301, "", "/api/x?t=abc"},
      {"/dl/%2e%2e/api?x=%20", 301, "", "/api?x=%20"},
      {"/dl/a%20b/%2E/c", 301, "", "/dl/a%20b/c"},
      {"/dl/x/%2E%2E/", 301, "", "/dl/"},
  };
  // A redirect carries the cleaned path and the query as sent. For "/dl/%2e%2e/api?x=%20" the
  // escaped dots count as "..", which removes "dl" and leaves "/api", while "%20" in the query
  // stays escaped. An escape that is no dot stays in the path too: "/dl/a%20b/%2E/c" loses only
  // its "." element.
  for (const auto& c : cases) {
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
    if (c.status == 301) {
      EXPECT_EQ(reply.headers.get("Location"), c.location) << c.target;
      expectPlainText(reply.headers, c.target);
    }
  }
  // Dot elements as sent on the wire (libcurl would resolve them itself).
  struct RawCase {
    const char* target;
    const char* location;
  } raw[] = {
      {"/api/./x?q=1", "/api/x?q=1"},
      {"/a/../dl", "/dl/"},
      {"/api/cfg/..", "/api"},
      {"/../../api", "/api"},
  };
  // One redirect does all the cleaning: "/a/../dl" goes straight to "/dl/", resolved and with its
  // slash added, without a stop at "/dl". Dot elements above the root are dropped, so "/../../api"
  // becomes "/api".
  for (const auto& c : raw) {
    auto reply = exchange(port(), std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 301) << c.target;
    EXPECT_EQ(reply->header("Location"), c.location) << c.target;
  }
}

TEST_F(ServerTest, NoRouteIsAPlain404) {
  router_.mount("/api", answerPattern("/api"));
  startServer();
  // "/api/below" is among the targets because "/api" has no trailing slash and so does not cover
  // what lies below it.
  for (const char* target : {"/", "/nothing", "/api/below"}) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "404 page not found") << target;
    expectPlainText(reply.headers, target);
  }
}

TEST_F(ServerTest, ServesIPv4AndIPv6ClientsWithThePeerUnmapped) {
  router_.mount("/peer", [](ResponseWriter& w, Request& r) { w.write(r.remoteAddr); });
  // The default host listens on every address of both families, which the three clients below
  // depend on: plain IPv4, plain IPv6, and IPv4 written as an IPv6 address.
  startServer();
  auto v4 = httpc::call("GET", url("/peer", "127.0.0.1"), kCallTimeout);
  auto v6 = httpc::call("GET", url("/peer", "[::1]"), kCallTimeout);
  EXPECT_EQ(v4.status, 200);
  EXPECT_EQ(v6.status, 200);
  EXPECT_TRUE(v4.body.starts_with("127.0.0.1:")) << v4.body;
  EXPECT_TRUE(v6.body.starts_with("[::1]:")) << v6.body;
  // An IPv4 client reaching the IPv6 socket appears as ::ffff:127.0.0.1 there.
  RawClient mapped("::ffff:127.0.0.1", port());
  ASSERT_TRUE(mapped.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = mapped.read();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with("127.0.0.1:")) << reply->body;
  // What follows the address has to be the bare port number, digits only. From here on the local
  // name hides the fixture's port(), so the connection had to be made above.
  auto port = reply->body.substr(std::string("127.0.0.1:").size());
  EXPECT_FALSE(port.empty());
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << reply->body;
}

TEST_F(ServerTest, RequestCarriesMethodTargetPathQueryHeadersAndBody) {
  Request seen;
  router_.mount("/echo/", [&](ResponseWriter& w, Request& r) {
    // The request is copied because the one passed in belongs to the exchange. The copy is
    // complete before anything is written, so the test may read it without a lock once the reply
    // has arrived.
    seen = r;
    w.write("ok");
  });
  startServer();
  httpc::Headers headers;
  headers.add("X-Version", "7");
  auto reply = httpc::call("PUT", url("/echo/a%20b/%E4%B8%AD?t=x%26y&z"), kCallTimeout, headers, "payload");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(seen.method, "PUT");
  // The target and the raw query stay exactly as sent, while only the path is decoded: "%20"
  // becomes a space and "%E4%B8%AD" the three bytes of one UTF-8 character. In the query "%26"
  // must stay escaped, or "x&y" would look like two parameters. The header is looked up in another
  // case than it was sent in, as header names ignore case.
  EXPECT_EQ(seen.target, "/echo/a%20b/%E4%B8%AD?t=x%26y&z");
  EXPECT_EQ(seen.path, "/echo/a b/\xE4\xB8\xAD");
  EXPECT_EQ(seen.rawQuery, "t=x%26y&z");
  EXPECT_EQ(seen.headers.get("x-version"), "7");
  EXPECT_EQ(seen.body, "payload");
}

TEST_F(ServerTest, BodiesOverTheRouteLimitAreRefusedUnread) {
  // The handler counts on the server's threads and the test reads and resets on its own, hence the
  // atomic. A refused body must leave it at 0, which shows that the refusal came before the
  // handler.
  std::atomic<int> calls{0};
  auto size = [&](ResponseWriter& w, Request& r) {
    ++calls;
    w.write(std::to_string(r.body.size()));
  };
  router_.mount("/api/x", size);
  // This route's own limit of 128 MiB replaces the default one, so the same limit + 1 bytes that
  // "/api/x" refuses are accepted here.
  router_.mount("/api/upload", size, std::uint64_t{128} << 20);
  startServer();
  const std::size_t limit = kDefaultBodyLimit;
  struct Case {
    const char* name;
    const char* target;
    std::size_t size;
    bool expectContinue;
    int status;
  } cases[] = {
      {"at the default limit", "/api/x", limit, false, 200},
      {"over the default limit", "/api/x", limit + 1, false, 413},
      {"over the default limit, waiting for 100", "/api/x", limit + 1, true, 413},
      {"over the default limit, no route", "/none", limit + 1, false, 413},
      {"over the default limit on the upload route", "/api/upload", limit + 1, false, 200},
      {"small, waiting for 100", "/api/x", 3 << 20, true, 200},
  };
  // The limit is checked before the missing route is reported: "/none" with an oversized body gets
  // 413, not 404. With "Expect: 100-continue" the client holds its body back until told to go on,
  // so both outcomes are covered, the refusal and the go-ahead for a body that fits.
  for (const auto& c : cases) {
    calls = 0;
    httpc::Headers headers;
    if (c.expectContinue) headers.add("Expect", "100-continue");
    auto reply = httpc::call("POST", url(c.target), kCallTimeout, headers, std::string(c.size, 'b'));
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, std::to_string(c.size)) << c.name;
      EXPECT_EQ(calls, 1) << c.name;
    } else {
      EXPECT_EQ(calls, 0) << c.name;
      expectPlainText(reply.headers, c.name);
    }
  }
  // A chunked body is refused as soon as its chunks pass the limit.
  calls = 0;
  RawClient client("127.0.0.1", port());
  // The chunk size is hexadecimal: 4000000 is 67108864 bytes. The data sent next is
  // kDefaultBodyLimit bytes long, so this literal has to change along with that constant, or the
  // chunk's end would no longer line up with its data.
  ASSERT_TRUE(client.send("POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4000000\r\n"));
  // The first chunk fills the limit exactly and would be accepted alone; the second, of one byte,
  // passes it. No last chunk follows, so the 413 has to come without waiting for the end of the
  // body.
  ASSERT_TRUE(client.send(std::string(limit, 'c') + "\r\n1\r\nc\r\n"));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_TRUE(client.closedWithin(10s));
  EXPECT_EQ(calls, 0);
}

TEST_F(ServerTest, AHandlerThatRaisesGets500AndTheServerGoesOn) {
  router_.mount("/boom", [](ResponseWriter& w, Request&) {
    // Text written before the exception must not reach the client: the reply below is the whole
    // 500 answer and nothing of this half. That works because the answer is held back until the
    // handler has ended.
    w.write("half an answer");
    throw std::runtime_error("boom");
  });
  // Throws something not derived from std::exception, so a server that caught only that type would
  // let it escape from the connection's thread and end the process.
  router_.mount("/odd", [](ResponseWriter&, Request&) { throw 42; });
  router_.mount("/api", answerPattern("/api"));
  startServer();
  for (const char* target : {"/boom", "/odd"}) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_EQ(reply.body, "500 Internal Server Error") << target;
    EXPECT_EQ(reply.headers.get("Connection"), "close") << target;
    expectPlainText(reply.headers, target);
    // Sent after each failure, to show that one raising handler leaves the server able to serve
    // the next request.
    EXPECT_EQ(get("/api").body, "/api") << target;
  }
  EXPECT_NE(logText().find("boom"), std::string::npos) << logText();
}

TEST_F(ServerTest, TheFailureLineOfARaisingHandlerCannotBeSplit) {
  // The decoded path and the raised text come from the client: neither may start a forged line.
  router_.mount("/boom/", [](ResponseWriter&, Request& r) { throw std::runtime_error("bad " + r.path); });
  startServer();
  struct Case {
    const char* target;
    const char* shown;
  };
  const Case cases[] = {
      {"/boom/a%0d%0aforged", "forged"},
      {"/boom/b%0aforged", "forged"},
      {"/boom/c%00%1b[2J", "[2J"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get(c.target).status, 500) << c.target;
  }
  // The log is read right after the last reply, so the test depends on each line being logged
  // before its 500 goes out. The count also proves that each failure made a single entry; the loop
  // below then pairs entry i with case i, as the requests were sent one after the other.
  std::lock_guard lock(logMutex_);
  ASSERT_EQ(log_.size(), std::size(cases));
  for (std::size_t i = 0; i < log_.size(); ++i) {
    // The length 4 is needed because the set contains a NUL: built from the literal alone, the
    // string would end there and hold only CR and LF, leaving NUL and ESC unchecked.
    EXPECT_EQ(log_[i].find_first_of(std::string("\r\n\0\x1b", 4)), std::string::npos) << cases[i].target << ": " << log_[i];
    // The text behind the control characters must still be in the entry, so replacing them passes
    // while cutting the line off at the first one fails.
    EXPECT_NE(log_[i].find(cases[i].shown), std::string::npos) << cases[i].target << ": " << log_[i];
  }
}

TEST_F(ServerTest, ResponseHeadersAreFixedWithTheStatusAndCannotBeSplit) {
  router_.mount("/created", [](ResponseWriter& w, Request&) {
    // Only what is set before writeHeader() is sent: X-Before is in the reply, X-After is not, and
    // the later 500 changes nothing. A handler has to set its headers before it fixes the status.
    w.header().set("X-Before", "1");
    w.writeHeader(201);
    w.header().set("X-After", "1");
    w.writeHeader(500);  // ignored: the status is fixed
    w.write("made");
  });
  router_.mount("/split", [](ResponseWriter& w, Request& r) {
    // CR and LF are each replaced by one space, so "a\r\nX-Injected: yes" arrives as one value
    // with two spaces after the "a" and no second header appears. A name with a space in it cannot
    // be repaired that way, so that field is left out.
    w.header().set("X-Echo", "a\r\nX-Injected: yes");
    w.header().set("Bad Name", "x");
    w.write(r.rawQuery);
  });
  router_.mount("/empty", [](ResponseWriter& w, Request&) { w.writeHeader(204); });
  startServer();
  auto created = get("/created");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "made");
  EXPECT_EQ(created.headers.get("X-Before"), "1");
  EXPECT_FALSE(created.headers.has("X-After"));

  auto split = get("/split?q");
  EXPECT_EQ(split.status, 200);
  EXPECT_FALSE(split.headers.has("X-Injected"));
  EXPECT_FALSE(split.headers.has("Bad Name"));
  EXPECT_EQ(split.headers.get("X-Echo"), "a  X-Injected: yes");

  // HEAD runs the same handler and reports the length that GET would have sent, 4 for "made", but
  // sends no body.
  auto head = httpc::call("HEAD", url("/created"), kCallTimeout);
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.headers.get("Content-Length"), "4");
  EXPECT_EQ(head.body, "");

  // A 204 answer has no body by definition, so it must not announce a length either.
  auto empty = get("/empty");
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.headers.has("Content-Length"));
}

TEST_F(ServerTest, ReplyHeadsCarryTheWritersFieldsInOrderAndTheServersOwnFraming) {
  // The handler tries to set the three fields that decide where the reply ends and whether the
  // connection stays open. They are dropped in favour of the server's own, since a length of 999
  // for a body of 4 bytes would leave the client waiting. The handler's other fields keep their
  // order.
  router_.mount("/framed", [](ResponseWriter& w, Request&) {
    w.header().add("X-First", "1");
    w.header().add("Content-Length", "999");
    w.header().add("Transfer-Encoding", "chunked");
    w.header().add("Connection", "upgrade");
    w.header().add("X-Last", "2");
    w.write("body");
  });
  router_.mount("/odd", [](ResponseWriter& w, Request&) {
    w.writeHeader(799);
    w.write("odd");
  });
  // Answers with as many bytes as the query says, as in "/sized?10". The query must be a plain
  // number, because std::stoul raises on anything else.
  router_.mount("/sized", [](ResponseWriter& w, Request& r) { w.write(std::string(std::stoul(r.rawQuery), 's')); });
  startServer();
  struct Case {
    const char* name;
    const char* request;
    const char* head;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 kept alive", "GET /framed HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-First: 1\r\nX-Last: 2\r\nContent-Length: 4", "body"},
      {"HTTP/1.1 closed", "GET /framed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-First: 1\r\nX-Last: 2\r\nConnection: close\r\nContent-Length: 4", "body"},
      {"HTTP/1.0 kept alive", "GET /framed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nX-First: 1\r\nX-Last: 2\r\nConnection: keep-alive\r\nContent-Length: 4", "body"},
      {"HTTP/1.0 closed", "GET /framed HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nX-First: 1\r\nX-Last: 2\r\nContent-Length: 4", "body"},
      {"a status without a reason phrase", "GET /odd HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 799 status code 799\r\nContent-Length: 3", "odd"},
  };
  // The head is compared as one string, so order, spelling and absence of fields all count.
  // Connection appears only where it departs from the version's default: "close" for a closed
  // HTTP/1.1 connection, "keep-alive" for a kept HTTP/1.0 one.
  for (const auto& c : cases) {
    auto reply = exchange(port(), c.request);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->head, c.head) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
  // One connection answers replies of every size in turn: nothing of a longer reply before
  // stays in a shorter one.
  RawClient client("127.0.0.1", port());
  // Long and short replies alternate so that leftovers in a reused buffer would show: the 10 bytes
  // after 100000 must be exactly 10. The empty reply in the middle must not disturb the framing of
  // the one that follows it.
  for (std::size_t size : {100000, 10, 70000, 5, 0, 65536, 3}) {
    ASSERT_TRUE(client.send("GET /sized?" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = client.read();
    ASSERT_TRUE(reply) << size;
    EXPECT_EQ(reply->body, std::string(size, 's')) << size;
  }
}

TEST_F(ServerTest, FilesAreSentWhole) {
  // The process number in the name keeps test runs side by side out of each other's files. The
  // directory named "folder.js" stands for a path that exists but cannot be sent as a file.
  auto root = std::filesystem::temp_directory_path() / ("httpd_files_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "folder.js");
  std::string big(3 << 20, '\0');
  // The fixed seed gives the same bytes in each run, so a failure can be repeated. Random bytes
  // also contain NULs and line ends, which would expose text handling on the way.
  std::mt19937 random(7);
  for (auto& c : big) c = static_cast<char>(random());
  std::ofstream(root / "big.bin", std::ios::binary) << big;
  std::ofstream(root / "empty.txt").flush();
  router_.mount("/files/", [root](ResponseWriter& w, Request& r) {
    try {
      w.header().set("Content-Type", "application/octet-stream");
      // A file that cannot be sent raises before anything of the reply is fixed, so the catch
      // block can still answer with another status. The error's code separates a missing file,
      // answered 404, from other failures, answered 500 with the error's text.
      w.writeFile((root / r.path.substr(std::string("/files/").size())).string());
    } catch (const FileError& e) {
      if (e.code() == std::errc::no_such_file_or_directory) {
        plainText(w, 404, "Not Found");
      } else {
        plainText(w, 500, e.what());
      }
    }
  });
  startServer();
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
    std::string length;  // the Content-Length header expected
  } cases[] = {
      {"GET", "/files/big.bin", 200, big, std::to_string(big.size())},
      {"HEAD", "/files/big.bin", 200, "", std::to_string(big.size())},
      {"GET", "/files/empty.txt", 200, "", "0"},
      {"GET", "/files/missing.js", 404, "Not Found", "9"},
  };
  for (const auto& c : cases) {
    auto reply = httpc::call(c.method, url(c.target), kCallTimeout);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    // Compared inside EXPECT_TRUE so that a mismatch prints only the size; EXPECT_EQ would print 3
    // MiB of binary data.
    EXPECT_TRUE(reply.body == c.body) << c.method << " " << c.target << ": " << reply.body.size() << " bytes";
    EXPECT_EQ(reply.headers.get("Content-Length"), c.length) << c.method << " " << c.target;
  }
  auto folder = get("/files/folder.js");
  EXPECT_EQ(folder.status, 500);
  EXPECT_NE(folder.body.find("directory"), std::string::npos) << folder.body;
  std::filesystem::remove_all(root);
}

TEST_F(ServerTest, SlowOrStalledClientsAreCutOffAtTheReadTimeOut) {
  ServerOptions options;
  // Shorter than the default header time-out of 10 s, so this is the limit that ends all five
  // cases, the unfinished headers included.
  options.readTimeout = 1s;
  router_.mount("/", answerPattern("/"));
  startServer(options);
  struct Case {
    const char* name;
    std::string start;   // sent at once
    std::string trickle;  // then one byte every 50 ms, over and over
  } cases[] = {
      {"idle connection", "", ""},
      {"headers byte by byte", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ", "a"},
      {"body never finished", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", ""},
      {"body byte by byte", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "b"},
      {"keep-alive left idle", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    RawClient client("127.0.0.1", port());
    ASSERT_TRUE(client.send(c.start)) << c.name;
    std::atomic<bool> done{false};
    // Sends from a second thread, because the test's own thread is waiting for the close. A byte
    // every 50 ms would keep a timer alive that restarts on each arrival: the body of 100000 bytes
    // would take over 80 minutes. Being cut off after about a second shows that the time counts
    // from the request's first byte.
    std::thread trickler([&] {
      while (!c.trickle.empty() && !done && client.send(c.trickle)) std::this_thread::sleep_for(50ms);
    });
    EXPECT_TRUE(client.closedWithin(15s)) << c.name;
    // Set before the join, so that the sending thread also ends when the server failed to close
    // the connection and its sends still succeed.
    done = true;
    trickler.join();
    EXPECT_TRUE(connectionsDropTo(0)) << c.name << ": " << server_->connections() << " still open";
  }
}

TEST_F(ServerTest, AClientThatDoesNotReadItsAnswerIsCutOffAtTheWriteTimeOut) {
  ServerOptions options;
  options.writeTimeout = 1s;
  // 64 MiB is far more than the socket buffers on both sides take in, so the server's write has to
  // block until the client reads.
  router_.mount("/large", [](ResponseWriter& w, Request&) { w.write(std::string(64 << 20, 'l')); });
  startServer(options);
  RawClient client("127.0.0.1", port());
  ASSERT_TRUE(client.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client reads nothing; the answer fills the socket buffers and the write stalls.
  for (auto until = std::chrono::steady_clock::now() + 10s; server_->connections() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(connectionsDropTo(0)) << server_->connections() << " still open";
  // What reached the client is cut short.
  EXPECT_FALSE(client.read(10s));
}

TEST_F(ServerTest, ManyIdleKeepAliveConnectionsDoNotStopANewClient) {
  router_.mount("/api", answerPattern("/api"));
  startServer();
  std::vector<std::unique_ptr<RawClient>> idle;
  // Each client completes one request, so it is a kept-alive connection waiting for its next one
  // and not merely an open socket. The loop has to finish within the default read time-out of 60
  // s, or the first ones would be closed as idle before the count is checked.
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<RawClient>("127.0.0.1", port()));
    ASSERT_TRUE(idle.back()->send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    auto reply = idle.back()->read();
    ASSERT_TRUE(reply && reply->status == 200) << i;
  }
  EXPECT_GE(server_->connections(), 500u);
  auto fresh = get("/api");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "/api");
  // The idle ones are still served on their kept-alive connections.
  for (int i : {0, 250, 499}) {
    ASSERT_TRUE(idle[i]->send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    auto again = idle[i]->read();
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->body, "/api") << i;
  }
  // Called here to check the count afterwards; the server's destructor stops it again, so a second
  // stop() has to be harmless.
  server_->stop();
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  router_.mount("/a", answerPattern("/a"));
  router_.mount("/b", answerPattern("/b"));
  startServer();
  RawClient client("127.0.0.1", port());
  // Three requests in one send. The body "hi" runs straight into the next "GET", so only the
  // Content-Length of 2 tells where the third request begins; one byte too many or too few would
  // spoil it.
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhiGET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* body : {"/a", "/b", "/a"}) {
    auto reply = client.read();
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ(reply->body, body);
  }
  // HTTP/1.0 without keep-alive, and an explicit close, end the connection after the answer.
  for (const char* request : {"GET /a HTTP/1.0\r\n\r\n", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}) {
    RawClient once("127.0.0.1", port());
    ASSERT_TRUE(once.send(request));
    auto reply = once.read();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->body, "/a") << request;
    EXPECT_TRUE(once.closedWithin(10s)) << request;
  }
}

TEST_F(ServerTest, MalformedRequestsGet4xxAndAClosedConnection) {
  bool reached = false;
  router_.mount("/", [&](ResponseWriter& w, Request&) {
    reached = true;
    w.write("x");
  });
  startServer();
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"target without slash", "GET api HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"not HTTP", "hello there\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    RawClient client("127.0.0.1", port());
    // The result is ignored on purpose: the server may refuse the 2 MiB header and close before it
    // has all been sent, in which case the send can fail although the answer is the right one.
    client.send(c.request);
    auto reply = client.read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    // After a malformed request the start of the next one is unknown, so the connection cannot be
    // kept, and the reply has to say so.
    EXPECT_EQ(reply->header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.closedWithin(10s)) << c.name;
  }
  EXPECT_FALSE(reached);
}

TEST_F(ServerTest, ListenFailuresAreRaised) {
  router_.mount("/", answerPattern("/"));
  startServer();
  // Uses the port the fixture's server already holds, so binding must fail. The second attempt on
  // the same object is there to read the message, which has to name the step that failed, and it
  // shows that a failed listen() can be tried again.
  Server second(router_);
  EXPECT_THROW(second.listen(port()), platform::stack::TracedError);
  try {
    second.listen(port());
  } catch (const platform::stack::TracedError& e) {
    EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos) << e.what();
  }
  Server badHost(router_);
  EXPECT_THROW(badHost.listen(0, "not-an-address"), platform::stack::TracedError);
  // serve() without a listen() before it has no socket to accept on and must raise at once instead
  // of blocking the test.
  Server notListening(router_);
  EXPECT_THROW(notListening.serve(), platform::stack::TracedError);
}

TEST_F(ServerTest, StopClosesOpenConnections) {
  router_.mount("/", answerPattern("/"));
  startServer();
  RawClient client("127.0.0.1", port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.read());
  // The client has had its answer and sits idle when the server stops. The count is checked
  // without polling, since stop() waits for the connections' threads.
  server_->stop();
  EXPECT_EQ(server_->connections(), 0u);
  EXPECT_TRUE(client.closedWithin(10s));
}

// A handler that holds its request until released, for requests under way at a shut-down. Its
// state outlives the holder, and a holder that goes away releases its request, so that a test
// that fails half-way leaves no handler waiting for ever (and the server's stop with it).
class HeldHandler {
 public:
  ~HeldHandler() { release(); }
  HandlerFunc handler() {
    // The handler holds its own reference to the state, because the router keeps the handler after
    // the local HeldHandler of the test is gone.
    return [state = state_](ResponseWriter& w, Request&) {
      // The semaphore holds one count at most, so a holder serves one request for each
      // waitEntered(). A second request arriving before that wait would release it past its
      // maximum, which the standard forbids.
      state->entered.release();
      std::unique_lock lock(state->mutex);
      // The predicate covers a release that came before this wait as well as spurious wake-ups.
      // After 20 s the handler answers anyway, so a forgotten release slows a test down but does
      // not hang it.
      state->released.wait_for(lock, 20s, [&] { return state->open; });
      w.write("finished");
    };
  }
  // Waits for the held request to reach the handler; fails (false) after some seconds.
  [[nodiscard]] bool waitEntered() { return state_->entered.try_acquire_for(20s); }
  // Stays in effect once given: later requests to the same handler pass straight through. Calling
  // it again, as the destructor does after an explicit release, changes nothing.
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->released.notify_all();
  }

 private:
  struct State {
    std::binary_semaphore entered{0};
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The value of a result computed on a thread of the test's own, if it comes within 20 s. A
// server that hangs would keep the result from ever coming, and the future's destructor would
// then hold the whole binary until CTest's time-out: the binary ends at once instead, naming
// what hung.
template <typename T>
T within20s(std::future<T>& result, const char* what) {
  if (result.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish within 20 s";
    std::fprintf(stderr, "%s did not finish within 20 s: ending the test binary\n", what);
    // std::_Exit() does not flush the standard streams, so without this the failure just recorded
    // could be lost. It also runs no destructors, which is what keeps the hung future from
    // blocking the exit.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Also works for a std::future<void>, since returning a void expression from a void function is
  // allowed; the test of stop() uses it that way. An exception raised on the other thread comes
  // out here.
  return result.get();
}

// True as soon as one connection attempt fails, which RawClient's constructor reports by raising.
// It tries again for up to 10 s because the listener is closed on another thread and early probes
// may still get through; those are dropped again at once.
bool refusesConnections(std::uint16_t port) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    try {
      RawClient probe("127.0.0.1", port);
    } catch (const std::runtime_error&) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ServerTest, ShutdownLetsRequestsUnderWayFinishAndClosesIdleConnections) {
  HeldHandler held;
  router_.mount("/held", held.handler());
  router_.mount("/", answerPattern("/"));
  startServer();
  RawClient idle("127.0.0.1", port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read());
  RawClient busy("127.0.0.1", port());
  ASSERT_TRUE(busy.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(held.waitEntered());

  // Runs on another thread because shutdown() blocks until the held request ends. Up to the
  // release below there are only EXPECTs: an ASSERT that left the test here would make the
  // future's destructor wait for the drain while the handler still holds its request. The grace of
  // 60 s exceeds the other waits, so the result is true only if the drain really ended.
  std::future<bool> drained = std::async(std::launch::async, [&] { return server_->shutdown(60s); });
  // Checked while the request is still held, as is the close of the idle connection, to show that
  // neither waits for the drain to finish.
  EXPECT_TRUE(refusesConnections(port()));
  EXPECT_TRUE(idle.closedWithin(10s));
  held.release();
  auto answer = busy.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "finished");
  // The request asked for no close. The answer announces one because the server is draining, so
  // the client knows not to send another request here.
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_TRUE(busy.closedWithin(10s));
  EXPECT_TRUE(within20s(drained, "the shut-down"));
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(ServerTest, ShutdownCutsOffWhatOutlastsTheGrace) {
  HeldHandler held;
  router_.mount("/held", held.handler());
  startServer();
  RawClient busy("127.0.0.1", port());
  ASSERT_TRUE(busy.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(held.waitEntered());
  // The handler cannot end within 50 ms as nothing has released it, so shutdown() must give false
  // and still return without waiting for it.
  EXPECT_FALSE(server_->shutdown(50ms));
  EXPECT_TRUE(refusesConnections(port()));
  // Released only after the cut: the handler then finishes and writes its answer, but its
  // connection is already shut down, so the client must get nothing.
  held.release();
  EXPECT_FALSE(busy.read(10s));
  EXPECT_TRUE(connectionsDropTo(0));
}

TEST_F(ServerTest, ShutdownBeforeServeEndsServeAtOnce) {
  router_.mount("/", answerPattern("/"));
  Server server(router_);
  server.listen(0);
  EXPECT_TRUE(server.shutdown(1s));
  // Runs on the test's own thread, so a serve() that forgot the earlier shutdown() would block
  // here. port() is still asked for afterwards, which means the number has to outlive the
  // listener.
  server.serve();
  EXPECT_TRUE(refusesConnections(server.port()));
}

TEST_F(ServerTest, ShutdownEndsAServerThatHoldsItsMostConnections) {
  router_.mount("/", answerPattern("/"));
  ServerOptions options;
  options.maxConnections = 1;
  // Much longer than the 20 s allowed below, so it is the shut-down that ends the idle connection
  // and not the read time-out.
  options.readTimeout = 120s;
  startServer(options);
  RawClient client("127.0.0.1", port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.read());
  ASSERT_TRUE(connectionsDropTo(1));
  // With one place and one client in it, the accept loop has nothing to accept into. The shut-down
  // has to wake it from that wait, which differs from waiting for a new client.
  std::this_thread::sleep_for(50ms);  // the accept loop is back at its wait for a place
  auto drained = std::async(std::launch::async, [this] { return server_->shutdown(60s); });
  EXPECT_TRUE(within20s(drained, "the shut-down"));
  EXPECT_TRUE(client.closedWithin(10s));
}

TEST_F(ServerTest, StopEndsAServerThatHoldsItsMostConnections) {
  // The accept loop waits for a free place; stopping must not wait for a client to leave.
  router_.mount("/", answerPattern("/"));
  ServerOptions options;
  options.maxConnections = 1;
  options.readTimeout = 120s;
  startServer(options);
  RawClient client("127.0.0.1", port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.read());
  ASSERT_TRUE(connectionsDropTo(1));
  std::this_thread::sleep_for(50ms);  // the accept loop is back at its wait for a place
  auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
  // Bounds the stop from outside: if it waited for the client to leave, only the 120 s read
  // time-out would end it.
  within20s(stopped, "the stop");
  EXPECT_EQ(server_->connections(), 0u);
  EXPECT_TRUE(client.closedWithin(10s));
}


TEST_F(ServerTest, ACodingOtherThanChunkedLastIsRefusedAndTheBodyNeverServed) {
  std::atomic<int> calls{0};
  // The root route matches any path, so the count also rises if the request hidden in the body
  // below is taken for a request of its own.
  router_.mount("/", [&](ResponseWriter& w, Request&) {
    ++calls;
    w.write("served");
  });
  startServer();
  // Sent where the body would be. A server that ignored the unknown coding and took the body for
  // empty would read this as the next request and answer it.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // "xchunked" catches a comparison of the ending only, and "chunked, gzip" a search for the word
  // anywhere: chunked has to be the last coding, as a whole word, for the body's end to be known.
  for (const char* coding : {"gzip", "xchunked", "chunked, gzip", "identity"}) {
    calls = 0;
    RawClient client("127.0.0.1", port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(coding) + "\r\n\r\n" + smuggled));
    auto reply = client.read();
    ASSERT_TRUE(reply) << coding;
    EXPECT_EQ(reply->status, 400) << coding;
    EXPECT_EQ(reply->header("Connection"), "close") << coding;
    EXPECT_TRUE(client.closedWithin(10s)) << coding << ": exactly one answer, then the close";
    EXPECT_EQ(calls, 0) << coding;
  }
  // Chunked last is the one coding whose end is known.
  auto chunked = exchange(port(), "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200);
}

// Each request is followed on its connection by another: served only where the first one's
// end was beyond doubt. Chunk lines with a bare LF are answered as soon as they arrive: the
// request behind them (whose CRLF would end the line) comes only after the answer.
TEST_F(ServerTest, FramingWhoseEndIsInDoubtIsRefusedAndTheConnectionClosed) {
  std::atomic<int> served{0};
  std::atomic<int> behind{0};
  router_.mount("/", [&](ResponseWriter& w, Request& r) {
    ++served;
    // Echoes the body, so the accepted cases also show that chunk sizes, extensions and trailers
    // were removed and only "hello" was left.
    w.write(r.body.view());
  });
  router_.mount("/next", [&](ResponseWriter& w, Request&) {
    ++behind;
    w.write("next");
  });
  startServer();  // a 60 s read time-out: an answer within seconds is not the time-out's
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string hello = "5\r\nhello\r\n0\r\n\r\n";
  // Two refusals are told apart. 501 means the framing is understood but a coding besides plain
  // chunked is named, as in "gzip, chunked"; 400 means the end of the body cannot be trusted, as
  // with two lengths or a bare LF. The overflowing chunk size is hexadecimal for 2 to the power
  // 64: cut to 64 bits it would be 0 and pass for the last chunk.
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool kept;                // answered, and the request behind it served on the connection
    bool nextAfter = false;   // the request behind it is sent once the answer came
  } cases[] = {
      {"HTTP/1.0 keep-alive chunked upload",
       "POST /api/upload?name=a.bin HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + hello, 400,
       false},
      {"HTTP/1.0 chunked with Host", "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + hello, 400, false},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + hello, 501, false},
      {"identity, chunked", post + "Transfer-Encoding: identity, chunked\r\n\r\n" + hello, 501, false},
      {"chunked;x=1", post + "Transfer-Encoding: chunked;x=1\r\n\r\n" + hello, 501, false},
      {"chunked, chunked", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + hello, 501, false},
      {"gzip and chunked fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + hello, 501, false},
      {"empty element before chunked", post + "Transfer-Encoding: , chunked\r\n\r\n" + hello, 501, false},
      {"folded chunked + identity", post + "Transfer-Encoding: chunked\r\n identity\r\n\r\n" + hello, 400, false},
      {"folded Transfer-Encoding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n" + hello, 400, false},
      {"folded other field", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", 400, false},
      {"codings without a comma", post + "Transfer-Encoding: identity chunked\r\n\r\n" + hello, 400, false},
      {"bare LF chunk lines", chunked + "5\nhello\n0\n\n", 400, false, true},
      {"bare LF after the chunk size", chunked + "5\nhello\r\n0\r\n\r\n", 400, false, true},
      {"bare LF after the chunk data", chunked + "5\r\nhello\n", 400, false, true},
      {"bare LF after the last chunk", chunked + "5\r\nhello\r\n0\n", 400, false, true},
      {"bare LF ending the trailers", chunked + "5\r\nhello\r\n0\r\n\n", 400, false, true},
      {"bare LF in a quoted chunk extension", chunked + "5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n", 400, false},
      {"NUL in a quoted chunk extension", chunked + "5;a=\"x" + std::string(1, '\0') + "y\"\r\nhello\r\n0\r\n\r\n", 400,
       false},
      {"chunk line past 1 MiB", chunked + "1;" + std::string(2 << 20, 'a'), 400, false, true},
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + hello, 400, false},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + hello, 400, false},
      {"differing lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400, false},
      {"a list of equal lengths", post + "Content-Length: 5, 5\r\n\r\nhello", 400, false},
      {"equal lengths twice", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400, false},
      {"signed length", post + "Content-Length: +5\r\n\r\nhello", 400, false},
      {"NUL in a header", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n", 400, false},
      {"bare CR in a header", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400, false},
      {"chunk size overflow", chunked + "10000000000000000\r\nhello\r\n0\r\n\r\n", 400, false},
      {"chunked", chunked + hello, 200, true},
      {"Chunked in capitals", post + "Transfer-Encoding: Chunked\r\n\r\n" + hello, 200, true},
      {"chunk extension and trailer", chunked + "5;a=\"b c\"\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", 200, true},
      {"HTTP/1.0 keep-alive with a length",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello", 200, true},
  };
  for (const auto& c : cases) {
    served = 0;
    behind = 0;
    RawClient client("127.0.0.1", port());
    // Normally both requests go out together, so the second is waiting behind the first when the
    // server decides whether to keep the connection. That is the situation in which a wrongly
    // placed end would be served as a request.
    ASSERT_TRUE(client.send(c.nextAfter ? c.request : c.request + next)) << c.name;
    auto reply = client.read(10s);
    if (!reply) {
      ADD_FAILURE() << c.name << ": no answer";
      // Goes on with the next case instead of leaving the test, so one silent case does not hide
      // the results of the others.
      continue;
    }
    EXPECT_EQ(reply->status, c.status) << c.name;
    // The send may fail because the server has closed by now, so its result is not checked. If the
    // connection had been kept, this request would raise the second counter.
    if (c.nextAfter) client.send(next);
    client.finishSending();
    if (c.kept) {
      EXPECT_EQ(reply->body, "hello") << c.name;
      auto second = client.read(10s);
      EXPECT_TRUE(second && second->body == "next") << c.name << ": the request behind was not answered";
    } else {
      EXPECT_EQ(reply->header("Connection"), "close") << c.name;
      EXPECT_TRUE(client.closedWithin(10s)) << c.name;
      EXPECT_EQ(served, 0) << c.name;
      EXPECT_EQ(behind, 0) << c.name << ": the request behind was served";
    }
  }
}

// Chunked bodies come in the pieces the network makes of them, here one at a time after a pause
// that lets the server read each piece alone.
TEST_F(ServerTest, AChunkedBodyIsReadInWhateverPiecesItComes) {
  // The prefix makes an empty body visible: "body=" shows that the handler ran with nothing, while
  // an empty reply could mean other things.
  router_.mount("/", [](ResponseWriter& w, Request& r) { w.write("body=" + std::string(r.body.view())); });
  startServer();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;
    const char* body;  // checked for 200
  } cases[] = {
      {"an empty body's last chunk, then each byte ending it", {"0\r\n", "\r", "\n"}, 200, "body="},
      {"a chunk, its CRLF, the last chunk, each byte ending it", {"3\r\nabc", "\r\n", "0", "\r\n", "\r", "\n"}, 200,
       "body=abc"},
      {"a chunk without its CRLF, then a last chunk", {"3\r\nabc", "0\r\n\r"}, 400, ""},
  };
  for (const auto& c : cases) {
    RawClient client("127.0.0.1", port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")) << c.name;
    for (const auto& piece : c.pieces) {
      // The pause makes it likely that the server reads each piece by itself, so its parser has to
      // stop and resume in the middle of a line end. In the last case a "0" arrives where the CRLF
      // after "abc" belongs; it must be refused and not taken as the start of the last chunk.
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(client.send(piece)) << c.name;
    }
    auto reply = client.read(10s);
    ASSERT_TRUE(reply) << c.name << ": no answer";
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(reply->body, c.body) << c.name;
    }
  }
}

// What a handler (and the request log after it) sees of a request sent in absolute form is what
// it sees of the same request in origin form, with the target's authority as Host.
TEST_F(ServerTest, AbsoluteFormTargetsAreServedLikeTheirOriginForm) {
  std::mutex mutex;
  std::vector<Request> seen;
  // Both routes share one recorder, which copies the request under the lock; the copies stay
  // readable after the exchange has ended.
  auto record = [&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mutex);
    seen.push_back(r);
    w.write(r.path);
  };
  router_.mount("/", record);
  router_.mount("/api/", record);
  startServer();
  // The reply, and the requests that reached a handler on the way.
  auto send = [&](const std::string& target, const std::string& version, const std::string& fields) {
    {
      std::lock_guard lock(mutex);
      seen.clear();
    }
    // Asks for a close, so each call uses one connection. The second lock is taken only after the
    // reply is in, by which time a handler that ran has recorded its request.
    auto reply = exchange(port(), "GET " + target + " HTTP/" + version + "\r\n" + fields + "Connection: close\r\n\r\n");
    std::lock_guard lock(mutex);
    return std::make_pair(reply, seen);
  };
  // Unless a case says otherwise, the absolute form is sent with "Host: elsewhere", so the
  // comparison fails if that field wins over the authority in the target. The HTTP/1.0 case sends
  // no Host at all and must still show one to the handler.
  struct Case {
    const char* absolute;
    const char* origin;
    const char* host;
    const char* version = "1.1";
    const char* fields = "Host: elsewhere\r\n";
  } cases[] = {
      {"http://127.0.0.1:6482/api/version?sid=1&q=a%20b", "/api/version?sid=1&q=a%20b", "127.0.0.1:6482"},
      {"HTTP://Example.COM/api/a%20b/%E4%B8%AD", "/api/a%20b/%E4%B8%AD", "Example.COM"},
      {"https://h.example?x=1", "/?x=1", "h.example"},
      {"http://[::1]:8080/api/v", "/api/v", "[::1]:8080"},
      {"http://h:1/api/v", "/api/v", "h:1", "1.0", ""},
      {"http://h/api/./a/../v?q=1", "/api/./a/../v?q=1", "h"},  // cleaned by the same redirect
  };
  for (const auto& c : cases) {
    // The origin form goes first and gives the expected result; the absolute form is then compared
    // with it field by field. What a correct reply looks like is therefore written down nowhere
    // here.
    auto [viaOrigin, origin] = send(c.origin, c.version, std::string("Host: ") + c.host + "\r\n");
    ASSERT_TRUE(viaOrigin) << c.origin;
    auto [viaAbsolute, absolute] = send(c.absolute, c.version, c.fields);
    ASSERT_TRUE(viaAbsolute) << c.absolute;
    EXPECT_EQ(viaAbsolute->status, viaOrigin->status) << c.absolute;
    EXPECT_EQ(viaAbsolute->body, viaOrigin->body) << c.absolute;
    EXPECT_EQ(viaAbsolute->header("Location"), viaOrigin->header("Location")) << c.absolute;
    ASSERT_EQ(absolute.size(), origin.size()) << c.absolute;
    // A redirected target reaches no handler in either form, so there is no request to compare:
    // "/api/./a/../v" is covered by the status and Location checks above.
    if (absolute.empty()) continue;
    EXPECT_EQ(absolute[0].target, c.origin) << c.absolute;
    EXPECT_EQ(absolute[0].path, origin[0].path) << c.absolute;
    EXPECT_EQ(absolute[0].rawQuery, origin[0].rawQuery) << c.absolute;
    // The whole list of values is compared, so a Host added beside the client's own would fail as
    // much as a wrong one.
    EXPECT_EQ(absolute[0].headers.values("Host"), std::vector<std::string>{c.host}) << c.absolute;
  }
  // What is no request for this server, or no absolute form, stays refused; HTTP/1.1 still
  // needs its Host field.
  for (const char* target : {"ftp://h/api/v", "http://user@h/api/v", "http:///api/v", "http:/api/v",
                             "http://h/api/v#part", "http://h:x/api/v", "*", "h:80"}) {
    auto [reply, reached] = send(target, "1.1", "Host: h\r\n");
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 400) << target;
    EXPECT_TRUE(reached.empty()) << target;
  }
  auto [hostless, reached] = send("http://h/api/v", "1.1", "");
  ASSERT_TRUE(hostless);
  // The authority in the target does not make up for a missing Host field in HTTP/1.1, though it
  // does in the HTTP/1.0 case above, where the field is optional.
  EXPECT_EQ(hostless->status, 400);
  EXPECT_TRUE(reached.empty());
}

TEST_F(ServerTest, HostIsRequiredOnceInHttp11) {
  router_.mount("/", answerPattern("/"));
  startServer();
  struct Case {
    const char* name;
    const char* request;
    int status;
  } cases[] = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/1.0 with two Hosts", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200},
      {"one Host", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200},
  };
  // Only HTTP/1.1 requires the field, but two of them are refused in both versions, since it would
  // be open which one counts.
  for (const auto& c : cases) {
    auto reply = exchange(port(), c.request);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
  }
}

TEST_F(ServerTest, AHeaderFieldPastTheFieldLimitGets431) {
  router_.mount("/", answerPattern("/"));
  startServer();
  // The boundary lies between 65535 and 65536 bytes of value: the larger is refused here, the
  // smaller accepted below. 70000 shows that the refusal does not depend on hitting the boundary
  // exactly.
  for (std::size_t size : {std::size_t{70000}, std::size_t{65536}}) {
    RawClient client("127.0.0.1", port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(size, 'h') + "\r\n\r\n"));
    auto reply = client.read();
    ASSERT_TRUE(reply) << size;
    EXPECT_EQ(reply->status, 431) << size;
    EXPECT_TRUE(client.closedWithin(10s)) << size;
  }
  auto fits = exchange(port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65535, 'h') + "\r\n\r\n");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(logText(), "") << "refused as a request, not a failed connection";
}

TEST_F(ServerTest, AParkedIdleConnectionIsClosedAtTheReadTimeOut) {
  router_.mount("/api", answerPattern("/api"));
  ServerOptions options;
  // Far below the read time-out, so the connection has given up its thread long before it is
  // closed and the close has to come from the waiting room.
  options.idleLinger = 20ms;
  options.readTimeout = 1s;
  startServer(options);
  RawClient client("127.0.0.1", port());
  ASSERT_TRUE(client.send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.read());
  const auto idleFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closedWithin(15s));
  // The client starts its clock after reading the reply, slightly later than the server does, so
  // 900 ms are asked for instead of the full second.
  EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, 900ms) << "closed before its time-out";
  EXPECT_TRUE(connectionsDropTo(0)) << server_->connections() << " still open";

  // Served again after it was parked, a connection is timed again from its next idle start.
  RawClient again("127.0.0.1", port());
  for (int i = 0; i < 3; ++i) {
    // Longer than the linger and shorter than the read time-out: between requests the connection
    // gives up its thread but is not closed, so it has to be handed back to a thread to be
    // answered.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(again.send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    ASSERT_TRUE(again.read()) << i;
  }
  EXPECT_TRUE(again.closedWithin(15s));
}

TEST_F(ServerTest, AtTheConnectionCapTheLongestIdleConnectionMakesRoom) {
  router_.mount("/api", answerPattern("/api"));
  // Idle connections still on their threads, and parked ones.
  for (auto linger : {std::chrono::milliseconds(2s), std::chrono::milliseconds(20ms)}) {
    ServerOptions options;
    options.maxConnections = 20;
    options.idleLinger = linger;
    // The second round replaces the running server. The new one is built before the old one is
    // destroyed, so both refer to the same router for a moment.
    startServer(options);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 20; ++i) {
      idle.push_back(std::make_unique<RawClient>("127.0.0.1", port()));
      ASSERT_TRUE(idle.back()->send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
      ASSERT_TRUE(idle.back()->read()) << i;
    }
    ASSERT_TRUE(connectionsDropTo(20));
    if (linger < 1s) std::this_thread::sleep_for(200ms);  // all parked
    // All 20 places are taken by idle connections, so the first new client can be served only if
    // one of them is closed for it. The first client in the list was answered first and has been
    // idle the longest, which makes it the one to go.
    for (int round = 0; round < 3; ++round) {
      auto fresh = get("/api");
      EXPECT_EQ(fresh.status, 200) << round;
      EXPECT_EQ(fresh.body, "/api") << round;
    }
    EXPECT_TRUE(idle.front()->closedWithin(10s)) << "the first idle connection was closed, linger " << linger.count();
    EXPECT_LE(server_->connections(), 20u);
  }
}

TEST_F(ServerTest, HeadersHaveAShorterDeadlineThanTheWholeRequest) {
  ServerOptions options;
  options.headerTimeout = 1s;
  // Set far beyond the 15 s waited below, so that only the header time-out of 1 s can explain the
  // close. The steady trickle shows that it, too, is not restarted by each byte.
  options.readTimeout = 120s;
  router_.mount("/", answerPattern("/"));
  startServer(options);
  RawClient client("127.0.0.1", port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: "));
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    while (!done && client.send("a")) std::this_thread::sleep_for(50ms);
  });
  EXPECT_TRUE(client.closedWithin(15s));
  done = true;
  trickler.join();
}

// A handler that reports how its request's body was held.
HandlerFunc describeBody() {
  return [](ResponseWriter& w, Request& r) {
    // Takes one view of the body, whether it is in memory or in a file. Counting its bytes one by
    // one reads it to the end, so a body stored incompletely would show a count that differs from
    // its size.
    std::string_view body = r.body;
    w.write(std::string(r.body.inFile() ? "file " : "memory ") + std::to_string(body.size()) + " " +
            std::to_string(std::count(body.begin(), body.end(), 'b')));
  };
}

TEST_F(ServerTest, LargeBodiesGoToATemporaryFileAndMemoryHasABudget) {
  router_.mount("/spill", describeBody(), RouteOptions{.bodyLimit = 8 << 20, .spillAbove = 1 << 20});
  // The spill threshold equals the body limit, so no accepted body of this route goes to a file
  // and each one is charged to the memory budget. The other route keeps at most 1 MiB in memory,
  // which is how its 6 MiB body passes a budget of 2 MiB.
  router_.mount("/keep", describeBody(), RouteOptions{.bodyLimit = 8 << 20, .spillAbove = 8 << 20});
  ServerOptions options;
  options.bodyMemory = 2 << 20;
  startServer(options);
  struct Case {
    const char* name;
    const char* target;
    std::size_t size;
    int status;
    std::string body;
  } cases[] = {
      {"at the threshold, in memory", "/spill", 1 << 20, 200, "memory 1048576 1048576"},
      {"past the threshold, in a file", "/spill", (1 << 20) + 1, 200, "file 1048577 1048577"},
      {"large, in a file", "/spill", 6 << 20, 200, "file 6291456 6291456"},
      {"within the budget", "/keep", 2 << 20, 200, "memory 2097152 2097152"},
      {"past the budget", "/keep", (2 << 20) + 1, 503, "503 Service Unavailable"},
  };
  // The order matters: the body of exactly 2 MiB needs the whole budget, so it is accepted only if
  // the earlier requests have given back all they took. One byte more is refused with 503, not
  // 413, as the route's limit of 8 MiB would allow it.
  for (const auto& c : cases) {
    auto reply = httpc::call("POST", url(c.target), kCallTimeout, {}, std::string(c.size, 'b'));
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  // A chunked body moves to the file once it passes the threshold.
  RawClient client("127.0.0.1", port());
  // 700 KiB are 716800 bytes, af000 in hexadecimal, as the chunk lines say. The first chunk stays
  // below the threshold of 1048576 bytes and the second takes the total to 1433600, so the part
  // already in memory has to move to the file as well.
  std::string chunk(700 << 10, 'b');
  ASSERT_TRUE(client.send("POST /spill HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.send("af000\r\n" + chunk + "\r\n"));
  ASSERT_TRUE(client.send("0\r\n\r\n"));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "file 1433600 1433600");
  // Bodies held by requests under way count against the budget until their answer.
  HeldHandler held;
  // Mounted while the server is running, so the router has to take new routes between requests.
  router_.mount("/held", [&](ResponseWriter& w, Request& r) {
    held.handler()(w, r);
  }, RouteOptions{.spillAbove = 8 << 20});
  RawClient holder("127.0.0.1", port());
  // The held body takes 1.5 MiB of the 2 MiB budget. The 1 MiB body sent next would make 2.5 MiB
  // and is refused; the same body is accepted once the held request has been answered.
  ASSERT_TRUE(holder.send("POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 1572864\r\n\r\n" + std::string(1572864, 'b')));
  ASSERT_TRUE(held.waitEntered());
  auto refused = httpc::call("POST", url("/keep"), kCallTimeout, {}, std::string(1 << 20, 'b'));
  EXPECT_EQ(refused.status, 503);
  held.release();
  ASSERT_TRUE(holder.read());
  auto accepted = httpc::call("POST", url("/keep"), kCallTimeout, {}, std::string(1 << 20, 'b'));
  EXPECT_EQ(accepted.status, 200);
}

// The number of threads of this process.
int threadCount() {
  // Reads the count from Linux's proc file system. The 8 characters cut off are "Threads:", and
  // std::stoi skips the white space before the number. Without such a line the result is -1.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Parked exchanges of a test route, resumed by the test.
class Parking {
 public:
  HandlerFunc handler(ParkOptions options = {}) {
    return [this, options](ResponseWriter& w, Request& r) {
      // Set before parking, from the request's own path, so that a test can check that the headers
      // survive and tell whose reply it is reading.
      w.header().set("X-Parked", r.path);
      // The handler writes no answer and just returns. The handle is stored after park(), so a
      // test woken by waitParked() has a parked exchange, though the handler itself may not have
      // returned yet.
      auto parked = w.park(options);
      std::lock_guard lock(mutex_);
      parked_.push_back(parked);
      changed_.notify_all();
    };
  }
  // Waits until `n` exchanges were parked in all.
  bool waitParked(std::size_t n) {
    // Counts the exchanges parked since the start, as handles are never removed: to wait for a
    // second one a test asks for 2, even if the first has ended meanwhile.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return parked_.size() >= n; });
  }
  std::shared_ptr<ParkedExchange> at(std::size_t i) {
    // The index follows the order of parking and raises when nothing was parked under it yet, so
    // waitParked() comes first. The handle stays usable after its exchange has ended, which lets
    // tests check that a late resume() gives false.
    std::lock_guard lock(mutex_);
    return parked_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<ParkedExchange>> parked_;
};

TEST_F(ServerTest, AParkedExchangeIsAnsweredByResumeAndTheConnectionGoesOn) {
  Parking parking;
  router_.mount("/wait", parking.handler());
  router_.mount("/now", [](ResponseWriter& w, Request&) {
    auto parked = w.park({});
    // Resuming from inside the handler must work too, though the exchange has not left its thread
    // yet. The first resume() decides the answer and the second gives false without running its
    // function.
    EXPECT_TRUE(parked->resume([](ResponseWriter& w) { w.write("resumed before the handler returned"); }));
    EXPECT_FALSE(parked->resume([](ResponseWriter& w) { w.write("twice"); }));
  });
  router_.mount("/", answerPattern("/"));
  startServer();
  RawClient client("127.0.0.1", port());
  ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(parking.waitParked(1));
  EXPECT_FALSE(client.read(200ms)) << "no answer while parked";
  // Resumes from a thread that has nothing to do with the server, as an event source would. The
  // join only ends that thread; the reply itself is awaited by the read below.
  std::thread([parked = parking.at(0)] {
    EXPECT_TRUE(parked->resume([](ResponseWriter& w) {
      w.writeHeader(202);
      w.write("resumed");
    }));
  }).join();
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->body, "resumed");
  EXPECT_EQ(reply->header("X-Parked"), "/wait") << "headers set before parking stay";
  // The exchange has been answered, so a further resume() must be turned down and not send a
  // second reply into a connection that goes on with other requests.
  EXPECT_FALSE(parking.at(0)->resume([](ResponseWriter&) {}));
  // The same connection serves the next requests.
  for (const char* target : {"/now", "/"}) {
    ASSERT_TRUE(client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = client.read();
    ASSERT_TRUE(next) << target;
    EXPECT_EQ(next->body, target == std::string("/now") ? "resumed before the handler returned" : "/") << target;
  }
}

TEST_F(ServerTest, ParkedExchangesHoldNoThread) {
  Parking parking;
  router_.mount("/wait/", parking.handler());
  startServer();
  // Taken once the server runs, so that its fixed threads are part of the baseline and only those
  // added for connections show up later.
  const int before = threadCount();
  constexpr int kParked = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kParked; ++i) {
    clients.push_back(std::make_unique<RawClient>("127.0.0.1", port()));
    ASSERT_TRUE(clients.back()->send("GET /wait/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(parking.waitParked(kParked));
  // Each connection thread ends once its handler returned.
  bool few = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !few && std::chrono::steady_clock::now() < until;) {
    // The leeway of 20 leaves room for connection threads that are just ending, while one thread
    // per parked exchange would add 300.
    few = threadCount() < before + 20;
    if (!few) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(few) << threadCount() << " threads with " << kParked << " parked exchanges, " << before << " before";
  // The handles are in the order of parking, which need not be the order in which the clients
  // connected. All get the same body, so the header with the client's own path is what shows below
  // that no two replies were swapped.
  for (int i = 0; i < kParked; ++i) {
    ASSERT_TRUE(parking.at(i)->resume([](ResponseWriter& w) { w.write("resumed"); }));
  }
  for (int i = 0; i < kParked; ++i) {
    auto reply = clients[i]->read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "resumed");
    EXPECT_EQ(reply->header("X-Parked"), "/wait/" + std::to_string(i)) << "each reply on its own connection";
  }
}

TEST_F(ServerTest, AParkedClientThatHangsUpOrOutlivesTheWriteTimeOutEndsTheExchange) {
  std::atomic<int> hungUp{0};
  Parking parking;
  // The callback runs for both ways of losing the client here, its hanging up and the write
  // time-out, so the count has to reach 2.
  router_.mount("/wait", parking.handler({.onHangUp = [&] { ++hungUp; }}));
  ServerOptions options;
  options.writeTimeout = 1s;
  startServer(options);
  {
    RawClient leaving("127.0.0.1", port());
    ASSERT_TRUE(leaving.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waits for the exchange to be parked before the client leaves at the end of this block, so
    // that the hang-up is noticed while no thread is reading from the connection.
    ASSERT_TRUE(parking.waitParked(1));
  }  // closed by the client
  RawClient staying("127.0.0.1", port());
  ASSERT_TRUE(staying.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(parking.waitParked(2));
  EXPECT_TRUE(staying.closedWithin(15s)) << "cut off at the write time-out";
  EXPECT_TRUE(connectionsDropTo(0));
  // Read without polling once both connections are gone, so the callback has to have run before a
  // connection leaves the count. The handles then refuse to resume, which keeps a late answer from
  // reaching a closed connection.
  EXPECT_EQ(hungUp, 2);
  EXPECT_FALSE(parking.at(0)->resume([](ResponseWriter&) {}));
  EXPECT_FALSE(parking.at(1)->resume([](ResponseWriter&) {}));
}

TEST_F(ServerTest, AStopAnswersEachParkedExchangeThroughItsCallback) {
  Parking parking;
  router_.mount("/wait", parking.handler({.onStop = [](ResponseWriter& w) { w.write("stopped"); }}));
  router_.mount("/plain", parking.handler());
  router_.mount("/raise", [](ResponseWriter& w, Request&) {
    auto parked = w.park({});
    // The function given to resume() raises, on whatever thread writes the reply. The client must
    // get a 500, just as when a handler raises directly.
    parked->resume([](ResponseWriter&) { throw std::runtime_error("answer failed"); });
  });
  startServer();
  auto failed = get("/raise");
  EXPECT_EQ(failed.status, 500);
  RawClient first("127.0.0.1", port());
  RawClient second("127.0.0.1", port());
  ASSERT_TRUE(first.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waiting after each send fixes the order, so that handle 0 belongs to "/wait" and handle 1 to
  // "/plain".
  ASSERT_TRUE(parking.waitParked(1));
  ASSERT_TRUE(second.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(parking.waitParked(2));
  // Nothing resumes the two exchanges, so the drain can end only because stopping answers them:
  // through onStop where one was given, and with 503 where none was. The 60 s of grace are never
  // needed.
  std::future<bool> drained = std::async(std::launch::async, [&] { return server_->shutdown(60s); });
  auto stopped = first.read();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->body, "stopped");
  EXPECT_EQ(stopped->header("Connection"), "close");
  auto plain = second.read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 503);
  EXPECT_TRUE(within20s(drained, "the shut-down"));
  EXPECT_FALSE(parking.at(0)->resume([](ResponseWriter&) {}));
}


TEST_F(ServerTest, IdleKeepAliveConnectionsGiveUpTheirThreads) {
  router_.mount("/api", answerPattern("/api"));
  ServerOptions options;
  options.idleLinger = 50ms;
  startServer(options);
  const int before = threadCount();
  constexpr int kIdle = 300;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>("127.0.0.1", port()));
    ASSERT_TRUE(idle.back()->send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    ASSERT_TRUE(idle.back()->read()) << i;
  }
  bool few = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !few && std::chrono::steady_clock::now() < until;) {
    // Polled, since each connection keeps its thread for the linger of 50 ms after its last reply.
    // 300 idle connections with a thread each would stay far above the leeway of 20.
    few = threadCount() < before + 20;
    if (!few) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(few) << threadCount() << " threads with " << kIdle << " idle connections, " << before << " before";
  // Giving up the thread must not mean giving up the connection: all 300 are still open at this
  // point.
  EXPECT_EQ(server_->connections(), static_cast<std::size_t>(kIdle));
  // Each is served again on its own connection when its next request comes.
  for (int i : {0, 150, 299}) {
    ASSERT_TRUE(idle[i]->send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    auto again = idle[i]->read();
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->body, "/api") << i;
  }
  // A drain closes them where they wait.
  EXPECT_TRUE(server_->shutdown(60s));
  // This client was not among the three served again, so it has been without a thread since its
  // linger ended and the drain had to find it in the waiting room.
  EXPECT_TRUE(idle[10]->closedWithin(10s));
}

}  // namespace
}  // namespace platform::httpd
