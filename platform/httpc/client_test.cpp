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

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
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
