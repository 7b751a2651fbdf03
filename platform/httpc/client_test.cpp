#include "platform/httpc/client.h"

#include "platform/httpc/url.h"
#include "platform/httpd/server.h"
#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace platform::httpc {
namespace {

using namespace std::chrono_literals;
using platform::httpd::Request;
using platform::httpd::ResponseWriter;

// A socket that listens on loopback and never accepts: connections complete, nobody answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A peer on a plain socket that answers every request with the same bytes and closes: status
// lines and bodies that the HTTP server of this project would not write.
class CannedPeer {
 public:
  explicit CannedPeer(std::string answer) : answer_(std::move(answer)) {
    fd_ = listener_.fd();
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          request.append(buffer, static_cast<std::size_t>(got));
        }
        for (std::size_t sent = 0; sent < answer_.size();) {
          ssize_t n = ::send(client, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(client);
      }
    });
  }
  ~CannedPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
  }
  std::string url() const { return buildUrl("http", "127.0.0.1", listener_.port(), {"x"}); }

 private:
  std::string answer_;
  SilentListener listener_;
  int fd_ = -1;
  std::thread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.mount("/echo", [](ResponseWriter& w, Request& r) {
      w.header().set("X-Method", r.method);
      w.header().set("X-Test", r.headers.get("X-Test"));
      w.header().set("X-Content-Type", r.headers.get("Content-Type"));
      w.header().set("X-Expect", r.headers.get("Expect"));
      w.writeHeader(r.rawQuery == "fail" ? 418 : 200);
      w.write(r.body);
    });
    server_.listen(0, "127.0.0.1");
    server_.start();
  }

  std::string url(const std::string& query = {}) {
    return buildUrl("http", "127.0.0.1", server_.port(), {"echo"}) + (query.empty() ? "" : "?" + query);
  }

  platform::httpd::Router router_;
  platform::httpd::Server server_{router_};
};

TEST_F(ClientTest, SendsMethodHeadersAndBodyAndGivesStatusHeadersAndBody) {
  struct Case {
    const char* method;
    std::string body;
    std::string contentType;
  } cases[] = {
      {"GET", "", ""},
      {"POST", "a=1&b=2", "application/x-www-form-urlencoded"},
      {"POST", "", ""},
      {"PUT", std::string(2 << 20, 'p'), "application/octet-stream"},
      {"PATCH", "{}", "application/json"},
      {"DELETE", "", ""},
      {"HEAD", "", ""},
  };
  for (const auto& c : cases) {
    Headers headers;
    headers.add("X-Test", "value 1");
    if (!c.contentType.empty()) headers.add("Content-Type", c.contentType);
    auto reply = call(c.method, url(), 10s, headers, c.body);
    EXPECT_EQ(reply.status, 200) << c.method;
    EXPECT_EQ(reply.headers.get("X-Method"), c.method);
    EXPECT_EQ(reply.headers.get("X-Test"), "value 1") << c.method;
    // Nothing is added that the caller did not ask for.
    EXPECT_EQ(reply.headers.get("X-Content-Type"), c.contentType) << c.method;
    EXPECT_EQ(reply.headers.get("X-Expect"), "") << c.method;
    EXPECT_TRUE(reply.body == c.body) << c.method << ": " << reply.body.size() << " bytes";
  }
  auto failed = call("GET", url("fail"), 10s);
  EXPECT_EQ(failed.status, 418);
}

TEST(Client, KeepsTheReasonPhraseOrGivesTheStandardOne) {
  struct Case {
    const char* statusLine;
    int status;
    const char* reason;
    const char* line;
  } cases[] = {
      {"HTTP/1.1 503 Service Unavailable", 503, "Service Unavailable", "503 Service Unavailable"},
      {"HTTP/1.1 503 Busy, come back later", 503, "Busy, come back later", "503 Busy, come back later"},
      {"HTTP/1.1 503", 503, "Service Unavailable", "503 Service Unavailable"},
      {"HTTP/1.1 503 ", 503, "Service Unavailable", "503 Service Unavailable"},
      {"HTTP/1.0 404 Not Here", 404, "Not Here", "404 Not Here"},
      {"HTTP/1.1 200 OK", 200, "OK", "200 OK"},
      {"HTTP/1.1 599", 599, "", "599"},
  };
  for (const auto& c : cases) {
    CannedPeer peer(std::string(c.statusLine) + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    auto reply = call("GET", peer.url(), 10s);
    EXPECT_EQ(reply.status, c.status) << c.statusLine;
    EXPECT_EQ(reply.reason, c.reason) << c.statusLine;
    EXPECT_EQ(reply.statusLine(), c.line) << c.statusLine;
    EXPECT_EQ(reply.body, "ok") << c.statusLine;
  }
  EXPECT_EQ(standardReason(418), "I'm a teapot");
  EXPECT_EQ(standardReason(507), "Insufficient Storage");
  EXPECT_EQ(standardReason(0), "");
}

TEST_F(ClientTest, ABodyOverTheReplyLimitFailsTheCall) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t limit;
    bool fails;
  } cases[] = {
      {"at the limit", 1000, 1000, false},
      {"one over", 1001, 1000, true},
      {"far over", 3 << 20, 1 << 20, true},
      {"empty under a zero limit", 0, 0, false},
      {"one byte under a zero limit", 1, 0, true},
      {"unbounded", 3 << 20, kUnlimited, false},
  };
  for (const auto& c : cases) {
    std::string body(c.size, 'b');
    try {
      auto reply = call("POST", url(), 10s, {}, body, c.limit);
      EXPECT_FALSE(c.fails) << c.name << ": no failure";
      EXPECT_EQ(reply.body.size(), c.size) << c.name;
    } catch (const platform::stack::TracedError& e) {
      EXPECT_TRUE(c.fails) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("reply body over " + std::to_string(c.limit) + " bytes"), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(Client, ABodyWithoutLengthIsBoundedWhileItArrives) {
  // Chunked, so the size is known only as the chunks come; and a Content-Length that lies low
  // about a longer stream changes nothing.
  std::string chunk(600, 'c');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "258\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  CannedPeer peer(chunked);
  EXPECT_EQ(call("GET", peer.url(), 10s, {}, {}, 2400).body.size(), 2400u);
  try {
    call("GET", peer.url(), 10s, {}, {}, 2399);
    ADD_FAILURE() << "no failure";
  } catch (const platform::stack::TracedError& e) {
    EXPECT_NE(std::string(e.what()).find("reply body over 2399 bytes"), std::string::npos) << e.what();
  }
  CannedPeer closing("HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'x'));
  EXPECT_THROW(call("GET", closing.url(), 10s, {}, {}, 4999), platform::stack::TracedError);
  EXPECT_EQ(call("GET", closing.url(), 10s, {}, {}, 5000).body.size(), 5000u);
}

TEST(Client, TheBodyAsksForItsRoomBeforeItIsHeld) {
  std::string chunk(600'000, 'c');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "927c0\r\n" + chunk + "\r\n";  // 600,000 in hex
  chunked += "0\r\n\r\n";
  const std::string body(3'000'000, 'b');
  struct Case {
    const char* name;
    std::string answer;
    std::uint64_t size;
    std::vector<std::uint64_t> asked;  // what the room is asked for, in order
  };
  const Case cases[] = {
      {"a Content-Length is asked for once, before the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\nConnection: close\r\n\r\n" + body,
       body.size(), {15 + 3'000'000, 3'000'000}},
      {"without one, 1 MiB first, then twice the room, the old room with the new one while it moves",
       chunked, 2'400'000, {15 + (1u << 20), 1u << 20, (1u << 20) + (2u << 20), 2u << 20, (2u << 20) + (4u << 20), 4u << 20}},
  };
  for (const Case& c : cases) {
    CannedPeer peer(c.answer);
    std::vector<std::uint64_t> asked;
    auto reply = call("GET", peer.url(), 10s, {}, {}, 128u << 20, [&](std::uint64_t bytes) { asked.push_back(bytes); });
    EXPECT_EQ(reply.body.size(), c.size) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_LE(reply.body.capacity(), asked.back()) << c.name;
  }
  // A refusal ends the call with the room's own error; the limit still holds.
  CannedPeer peer(cases[0].answer);
  EXPECT_THROW(call("GET", peer.url(), 10s, {}, {}, 128u << 20, [](std::uint64_t) { throw std::length_error("no room"); }),
               std::length_error);
  EXPECT_THROW(call("GET", peer.url(), 10s, {}, {}, 1000, [](std::uint64_t) {}), platform::stack::TracedError);
}

TEST_F(ClientTest, ServesCallsFromManyThreadsAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto reply = call("POST", url(), 10s, {}, body);
        if (reply.status == 200 && reply.body == body) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 8 * 25);
}

TEST(Client, ACallToAPeerThatNeverAnswersEndsAtItsTimeOut) {
  SilentListener silent;
  std::string target = buildUrl("http", "127.0.0.1", silent.port(), {"api", "auth"}, {{"t", "s3cr3t-token"}});
  auto started = std::chrono::steady_clock::now();
  try {
    call("GET", target, 1s);
    ADD_FAILURE() << "no failure";
  } catch (const platform::stack::TracedError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("/api/auth"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST(Client, FailuresAreRaisedWithoutTheQuery) {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);  // nothing listens on this port now
  std::uint16_t closedPort = ntohs(address.sin_port);
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"connection refused", buildUrl("http", "127.0.0.1", closedPort, {"x"}, {{"t", "s3cr3t"}}), 5s},
      {"no time-out", buildUrl("http", "127.0.0.1", closedPort, {"x"}, {{"t", "s3cr3t"}}), 0ms},
      {"negative time-out", buildUrl("http", "127.0.0.1", closedPort, {"x"}, {{"t", "s3cr3t"}}), -5ms},
      {"scheme not allowed", "file:///etc/hostname?t=s3cr3t", 5s},
      {"malformed", "http://[::1/x?t=s3cr3t", 5s},
      {"user information", "http://u:s3cr3t@127.0.0.1:" + std::to_string(closedPort) + "/x", 5s},
  };
  for (const auto& c : cases) {
    try {
      call("GET", c.url, c.timeout);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const platform::stack::TracedError& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(Client, HeaderFieldsThatWouldSplitTheRequestAreRefused) {
  struct Case {
    const char* name;
    std::string field, value;
  } cases[] = {
      {"CR LF in the value", "X-Token", "a\r\nX-Admin: 1"},
      {"LF in the value", "X-Token", "a\nb"},
      {"NUL in the value", "X-Token", std::string("a\0b", 3)},
      {"colon in the name", "X:Y", "1"},
      {"space in the name", "X Y", "1"},
      {"empty name", "", "1"},
  };
  for (const auto& c : cases) {
    Headers headers;
    headers.add(c.field, c.value);
    // Refused before anything is sent: no server is needed.
    try {
      call("GET", "http://127.0.0.1:9/x", 5s, headers);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const platform::stack::TracedError& e) {
      EXPECT_NE(std::string(e.what()).find("invalid header field"), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace platform::httpc

namespace platform::httpc {
namespace {

// A host whose "/hop/<n>" redirects n times before "/end" answers "arrived".
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.mount("/hop/", [this](ResponseWriter& w, Request& r) {
      int n = std::stoi(r.path.substr(5));
      std::string next = n <= 1 ? "/end" : "/hop/" + std::to_string(n - 1);
      platform::httpd::redirect(w, "http://127.0.0.1:" + std::to_string(server_.port()) + next, 302);
    });
    router_.mount("/end", [](ResponseWriter& w, Request&) {
      w.writeHeader(404);
      w.write("arrived");
    });
    server_.listen(0, "127.0.0.1");
    server_.start();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }

  platform::httpd::Router router_;
  platform::httpd::Server server_{router_};
};

TEST_F(FetchTest, FollowsRedirectsAskingForEveryConnection) {
  std::atomic<int> asked{0};
  FetchOptions options{.timeout = 10s, .maxRedirects = 3, .allowDestination = [&](const boost::asio::ip::address& a) {
                         ++asked;
                         return a.is_loopback();
                       }};
  Response reply = fetch(url("/hop/3"), options);
  EXPECT_EQ(reply.status, 404) << "the final answer, whatever its status";
  EXPECT_EQ(reply.body, "arrived");
  EXPECT_EQ(asked.load(), 4) << "one fresh connection per hop, each one asked";

  EXPECT_THROW(fetch(url("/hop/4"), options), platform::stack::TracedError) << "one redirect too many";
}

TEST_F(FetchTest, RefusedDestinationsBodiesOverTheLimitAndOtherSchemesFail) {
  struct Case {
    const char* name;
    std::string url;
    FetchOptions options;
    std::string error;  // a part of the text
  } cases[] = {
      {"refused", url("/end"), {.allowDestination = [](const boost::asio::ip::address&) { return false; }},
       "destination 127.0.0.1 refused"},
      {"over the limit", url("/end"), {.replyLimit = 6}, "reply body over 6 bytes"},
      {"ftp", "ftp://127.0.0.1/x", {}, "httpc: GET"},
      {"file", "file:///etc/passwd", {}, "httpc: GET"},
  };
  for (const auto& c : cases) {
    try {
      fetch(c.url, c.options);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const platform::stack::TracedError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace platform::httpc
