/*
 * Checks the relay against the value tree's path, so the expected text comes from the encoder
 * itself and not from literals. RelayTest sends one body through two routes of a loopback server
 * and compares the answers; other tests call relayedReply directly to look at its file, its errors
 * and the budget. SlowPeer is a bare socket server that stops in the middle of a body, which makes
 * the reservation visible while relayCall is still reading. The budgets are sized so that a
 * reservation counted wrongly is refused or waits.
 */
#include "kestlib/scheduler_relay.h"

#include "kestlib/http.h"

#include "platform/stack/stack.h"
#include "restle/testing/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace kestlib {
namespace {

using namespace std::chrono_literals;

// Wraps `inner` in `depth` levels that alternate object and array, the outermost an object:
// nested(2, "1") is {"k":[1]}. The closing loop runs backwards so that each bracket meets its own
// kind.
std::string nested(int depth, const std::string& inner) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += i % 2 == 0 ? "{\"k\":" : "[";
  text += inner;
  for (int i = depth - 1; i >= 0; --i) text += i % 2 == 0 ? "}" : "]";
  return text;
}

// Two routes of one real server answer a scheduler body through the request guard: "/tree" as
// every relay did (decoded into a value tree, relayed), "/relay" through relayedReply.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mount("/tree", [](std::string body) { relay(decodeEnvelope(body)); });
    // streamFrom_ is read at each request, so a test may change it after SetUp has mounted the
    // route.
    mount("/relay", [this](std::string body) {
      throw relayedReply(std::move(body), {.streamFrom = streamFrom_, .budget = &budget_});
    });
  }

  void mount(const char* route, std::function<void(std::string)> answer) {
    server_.router().mount(route, [this, answer](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
      std::string body;
      {
        // The body is copied under the lock and the lock is released before the answer is made, so
        // a slow encoding does not hold it.
        std::lock_guard lock(mutex_);
        body = body_;
      }
      Ret guard(w, r, nullptr, [](std::string_view) {});
      // Both answers end by raising, and the guard writes what was raised; this way the comparison
      // covers the bytes the client receives.
      if (guard) guard.run([&] { answer(std::move(body)); });
    });
  }

  // body_ is a single slot, so a test must send its requests one after the other; a second call
  // before the first is answered would replace its body.
  platform::httpc::Response answer(const std::string& route, std::string body) {
    {
      std::lock_guard lock(mutex_);
      body_ = std::move(body);
    }
    return server_.call("GET", route);
  }

  restle::testing::LoopbackServer server_;
  std::mutex mutex_;
  std::string body_;
  // Zero sends bodies of every size, even the empty one, to the re-encoding path, because no
  // unsigned size is below it.
  std::uint64_t streamFrom_ = 0;
  platform::budget::Budget budget_{std::uint64_t{1} << 30};
};

// Most cases name one rule of the re-encoding. The integers straddle the 64-bit limits:
// 18446744073709551615 still fits, while the next one must come out as a double. Codes 0 and 302
// are replaced, and 1e400 falls back to the tree.
TEST_F(RelayTest, TrickyRepliesAreWrittenByteForByteAsTheTreeWritesThem) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"plain", R"({"code":200,"data":{"b":[1,2,{"z":null,"a":true}],"a":"x"},"mesg":"OK"})"},
      {"members out of order", R"({"mesg":"m","data":[{"y":1,"x":2,"Z":3,"é":4,"e":5}],"code":200})"},
      {"no data, no mesg", R"({"code":404})"},
      {"null data and mesg", R"({"code":200,"data":null,"mesg":null})"},
      {"whitespace", " \r\n\t{ \"code\" : 200 , \"data\" : [ 1 , [ ] , { } , \"a\" ] , \"mesg\" : \"\" } \n"},
      {"empty members", R"({"code":200,"data":{"a":[],"b":{},"c":"","d":[[]],"e":[{}]}})"},
      {"integers", R"({"code":200,"data":[0,-1,9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775809,123456789012345678901234567890]})"},
      {"doubles", R"({"code":200,"data":[0.1,1.0,-0.0,-0,1E5,1e-7,1e21,1.5e300,2.2250738585072014e-308,4.9e-324,1e-400,-1e-400,3.141592653589793238462643383279,100000000000000000000.0]})"},
      {"escapes", R"({"code":200,"data":["\"\\\/\b\f\n\r\t","\u0041\u00e9\u4e2d\ud83d\ude00","\u0000\u001f\u007f","\u2028\u2029","<&>"],"mesg":"a\"b"})"},
      {"raw non-ASCII and line separators", "{\"code\":200,\"data\":[\"中文\",\"\xe2\x80\xa8\",\"\xf0\x9f\x98\x80\"]}"},
      {"invalid UTF-8", "{\"code\":200,\"data\":{\"k\xff\":\"a\xc3\x28\xed\xa0\x80z\",\"\xfe\":[\"\xc0\xaf\"]},\"mesg\":\"bad \xff byte\"}"},
      {"duplicate keys, the last counts", R"({"code":200,"data":{"a":1,"b":2,"a":{"x":1,"x":[3]}},"data":{"a":7,"c":0,"a":8},"mesg":"one","mesg":"two"})"},
      {"escaped keys meet plain ones", R"({"code":200,"data":{"\u0061":1,"a":2,"\u00e9":3,"b\"":4,"b":5}})"},
      {"an escaped envelope key", R"({"co\u0064e":201,"d\u0061ta":[1],"mesg":"esc"})"},
      {"escaped quotes and backslashes before quotes", R"({"code":200,"data":["\\","\\\"","a\\\\",{"\\":"\""}]})"},
      {"deep nesting within the reader's depth", "{\"code\":200,\"data\":" + nested(29, "[{\"b\":2,\"a\":1}]") + "}"},
      {"many members", [] {
         // 7919 and 1000 share no factor, so i * 7919 % 1000 meets each number from 0 to 999 once:
         // the keys are distinct but out of order, beginning with k81 for i = 999.
         std::string body = R"({"code":200,"data":{)";
         for (int i = 999; i >= 0; --i) body += "\"k" + std::to_string(i * 7919 % 1000) + "\":" + std::to_string(i) + (i ? "," : "");
         return body + "}}";
       }()},
      {"code 0 becomes 502", R"({"code":0,"data":{"x":1},"mesg":"m"})"},
      {"a redirect becomes 502", R"({"code":302,"data":"http://evil.example/","mesg":"m"})"},
      {"other codes pass", R"({"code":-1,"data":[true,false],"mesg":"neg"})"},
      {"a number past the doubles", R"({"code":200,"data":{"n":1e400},"mesg":"m"})"},
  };
  for (const auto& c : cases) {
    auto tree = answer("/tree", c.body);
    auto relayed = answer("/relay", c.body);
    EXPECT_EQ(relayed.status, tree.status) << c.name;
    EXPECT_EQ(relayed.headers.get("Content-Type"), tree.headers.get("Content-Type")) << c.name;
    EXPECT_EQ(relayed.body, tree.body) << c.name;
  }
}

// The bodies are refused at different points. Junk and cut-off text fail check(), the array fails
// on its first byte, and a missing or wrongly typed code or mesg passes both and is refused when
// the small envelope is decoded. The error text must be the same in each case.
TEST_F(RelayTest, WhatIsNoEnvelopeIsRefusedAsBefore) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"junk", "<html>502</html>"},
      {"cut off", R"({"code":200,"data":[1,2)"},
      {"trailing data", R"({"code":200} {})"},
      {"array", R"([200,null,"OK"])"},
      {"no code", R"({"data":{"a":1}})"},
      {"text code", R"({"code":"200","data":1})"},
      {"double code", R"({"code":2e2})"},
      {"mesg not text", R"({"code":200,"mesg":[]})"},
      {"nested past the reader's depth", "{\"code\":200,\"data\":" + nested(40, "1") + "}"},
      {"a lone surrogate", R"({"code":200,"data":"\ud800"})"},
      {"a raw control character", "{\"code\":200,\"data\":\"a\x01\"}"},
  };
  // Reduces an outcome to one string, so that an error, a reply and no exception can be compared
  // with a single equality.
  auto raised = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const platform::stack::TracedError& e) {
      return e.what();
    } catch (const HttpReply& r) {
      return "replied " + std::to_string(r.Code);
    }
    return "(nothing raised)";
  };
  for (const auto& c : cases) {
    std::string before = raised([&] { decodeEnvelope(c.body); });
    // rfind from position 0 tests for a prefix. Without this check the comparison below would also
    // pass if both paths raised nothing, or failed in the same unrelated way.
    EXPECT_EQ(before.rfind("invalid scheduler reply: ", 0), 0u) << c.name << ": " << before;
    EXPECT_EQ(raised([&] { throw relayedReply(c.body, {.streamFrom = 0, .budget = &budget_}); }), before) << c.name;
  }
}

// The body is about 6 MB, so the write buffer of 1 MiB is flushed several times and a fault at the
// border between two flushes would show.
TEST_F(RelayTest, ALargeReplyIsWrittenFromAFileThatGoesWithTheReply) {
  std::string body = R"({"code":200,"data":[)";
  for (int i = 0; i < 200000; ++i) body += R"({"v":)" + std::to_string(i) + R"(,"n":"node-)" + std::to_string(i) + "\"},";
  // The null takes the place after the last comma, which would otherwise make the array invalid.
  body += R"(null],"mesg":"OK"})";
  streamFrom_ = 1 << 20;
  auto tree = answer("/tree", body);
  auto relayed = answer("/relay", body);
  ASSERT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.body.size(), tree.body.size());
  // Compared as a bool, so a failure does not print megabytes of text; the sizes above give the
  // first hint.
  EXPECT_TRUE(relayed.body == tree.body);

  HttpReply reply = relayedReply(body, {.budget = &budget_});
  ASSERT_TRUE(reply.EnvelopeFile);
  // A copy of the name is needed, because the string in the reply is destroyed together with the
  // file.
  std::string path = *reply.EnvelopeFile;
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(reply.Code, 200);
  EXPECT_EQ(reply.Mesg, "OK");
  EXPECT_EQ(budget_.held(), 0u) << "the room is given back once the text is in the file";
  // Overwriting the reply lets go of the last holder of EnvelopeFile, and its deleter removes the
  // file.
  reply = Reply(200, nullptr, "");
  EXPECT_FALSE(std::filesystem::exists(path)) << "the file goes with the reply";

  EXPECT_FALSE(relayedReply(R"({"code":200,"data":[1]})", {.budget = &budget_}).EnvelopeFile)
      << "a small reply stays in memory";
}

// A body of 3 MiB needs a little over 5 MiB with the two write buffers. The budget of 8 MiB has 2
// MiB free while `other` holds 6, so the relay must wait, and there is room enough once `other` is
// released.
TEST_F(RelayTest, ALargeReplyWaitsForRoomAndIsRefusedWhatNeverFits) {
  std::string body = R"({"code":200,"data":")" + std::string(3 << 20, 'x') + R"("})";
  platform::budget::Budget small(8 << 20);
  platform::budget::Reservation other = small.reserve(6 << 20, platform::budget::Clock::now() + 1s);
  auto waiting = std::async(std::launch::async, [&] {
    return relayedReply(body, {.budget = &small, .deadline = platform::budget::Clock::now() + 10s}).Code;
  });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "it waits while the room is held";
  other.release();
  EXPECT_EQ(waiting.get(), 200);
  EXPECT_EQ(small.held(), 0u);

  // The same shortage with a deadline of 50 ms that passes while the room is still held, so the
  // wait ends in a refusal.
  other = small.reserve(6 << 20, platform::budget::Clock::now() + 1s);
  EXPECT_THROW(relayedReply(body, {.budget = &small, .deadline = platform::budget::Clock::now() + 50ms}),
               platform::budget::Refused);
  platform::budget::Budget tiny(1 << 20);
  try {
    // 5 MiB can never fit a budget of 1 MiB. The message distinguishes this refusal from the one
    // for a passed deadline.
    relayedReply(body, {.budget = &tiny, .deadline = platform::budget::Clock::now() + 60s});
    ADD_FAILURE() << "granted";
  } catch (const platform::budget::Refused& e) {
    EXPECT_NE(std::string(e.what()).find("more than the budget"), std::string::npos) << e.what();
  }
  EXPECT_EQ(tiny.held(), 0u);
}

// Objects one after the other hold their member lists one at a time: a long list of small
// objects needs room for the body and the write buffer, not for every member of the document.
TEST_F(RelayTest, TheRoomForMemberListsIsForTheObjectsOpenAtOnce) {
  std::string body = R"({"code":200,"data":[)";
  while (body.size() < (3u << 20)) body += R"({"a":1,"b":{"c":2,"d":3}},)";
  body += R"({}],"mesg":"OK"})";
  // Growing by += leaves spare capacity, which would widen the budget computed from capacity() and
  // could hide a count that is too high.
  body.shrink_to_fit();
  // The body, two write buffers and a little: 4 members at most are open at once here, while
  // the whole document holds about 600,000.
  platform::budget::Budget fitting(body.capacity() + (2u << 20) + 4096);
  // The reservation also counts the three members of the top object: (3 + 4) * 16 = 112 bytes,
  // well inside the spare 4096. Counting every member of the document would need megabytes more
  // and be refused.
  HttpReply reply = relayedReply(body, {.budget = &fitting, .deadline = platform::budget::Clock::now() + 1s});
  EXPECT_TRUE(reply.EnvelopeFile);
  EXPECT_EQ(fitting.held(), 0u);
}

// A peer that answers the first request with `head` and the first `early` bytes of `body`, and
// the rest once `go` is set.
class SlowPeer {
 public:
  // `go` must be set before the peer is destroyed if a client has sent its request: the thread
  // waits for it, and the destructor joins the thread.
  SlowPeer(std::string head, std::string body, std::size_t early, std::shared_future<void> go) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // The port is left at 0, so the system picks a free one and getsockname reads it back. The
    // socket listens before the thread starts, so a client can connect as soon as the constructor
    // returns.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("slow peer: no socket");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, head = std::move(head), body = std::move(body), early, go] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // Reads up to the blank line that ends the request's headers; the rest is not interpreted,
      // since the answer is the same for any request.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      auto send = [&](std::string_view data) {
        while (!data.empty()) {
          // send may take only part of the data. MSG_NOSIGNAL turns a client that has hung up into
          // an error result, where SIGPIPE would end the test process.
          ssize_t n = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
          if (n <= 0) return;
          data.remove_prefix(static_cast<std::size_t>(n));
        }
      };
      send(head);
      send(std::string_view(body).substr(0, early));
      go.wait();
      send(std::string_view(body).substr(early));
      ::close(client);
    });
  }
  // Shutting the listening socket down first wakes an accept that no client has reached; without
  // it join would wait forever in a test that fails before connecting.
  ~SlowPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The peer announces the full length but sends only 1000 bytes, so a held amount as large as the
// body can come only from Content-Length and not from bytes received.
TEST(RelayCall, TheBodyHoldsItsRoomBeforeItArrives) {
  std::string body = R"({"code":200,"data":")" + std::string(3u << 20, 'x') + R"(","mesg":"OK"})";
  std::promise<void> go;
  SlowPeer peer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n",
                body, 1000, go.get_future().share());
  platform::budget::Budget budget(64u << 20);
  // relayCall blocks until the peer is let go, so it runs on its own thread while this one watches
  // the budget.
  auto relayed = std::async(std::launch::async, [&] {
    try {
      relayCall({"03slow", "127.0.0.1", peer.port()}, {.path = {"api", "node", "summary"}, .timeout = 10s},
                {.budget = &budget});
    } catch (const HttpReply& reply) {
      return reply.Code;
    }
    return 0;
  });
  // Polls for at most 5 s, so a reservation that never comes fails the expectation below and does
  // not hang the test. This is shorter than the call's own limit of 10 s.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (budget.held() < body.size() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_GE(budget.held(), body.size()) << "the room of its Content-Length is held while the body has not come";
  go.set_value();
  EXPECT_EQ(relayed.get(), 200);
  // The reservation was given back as the reply left relayCall, before the future became ready.
  EXPECT_EQ(budget.held(), 0u);
}

TEST(RelayCall, RelaysTheSchedulersAnswerAndFailsItsStatusLine) {
  restle::testing::LoopbackServer scheduler;
  int status = 200;
  std::string answerBody = R"({"code":200,"data":{"b":1,"a":2},"mesg":"OK"})";
  scheduler.router().mount("/api/", [&](platform::httpd::ResponseWriter& w, platform::httpd::Request&) {
    w.writeHeader(status);
    w.write(answerBody);
  });
  SchedulerAddr at{"03feed", "127.0.0.1", scheduler.port()};
  try {
    relayCall(at, {.path = {"api", "node", "summary"}});
    ADD_FAILURE() << "nothing raised";
  } catch (const HttpReply& reply) {
    EXPECT_EQ(reply.Code, 200);
    // The body is below the default streamFrom, so it goes through the value tree and Data is
    // filled; a re-encoded reply carries its data in the file.
    EXPECT_EQ(reply.Data.as_object().at("a").as_int64(), 2);
  }
  // The handler captured `status` by reference, so the next answer has a 503 status line while its
  // body still says code 200. The status line must win.
  status = 503;
  try {
    relayCall(at, {.path = {"api", "node", "summary"}});
    ADD_FAILURE() << "nothing raised";
  } catch (const platform::stack::TracedError& e) {
    EXPECT_STREQ(e.what(), "503 Service Unavailable");
  }
}

}  // namespace
}  // namespace kestlib
