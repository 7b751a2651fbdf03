// The server's bounds under load: what the write time-out covers, running out of descriptors,
// and what request bodies hold in memory.
#include "platform/httpd/server.h"

#include "platform/httpd/testing/raw_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform::httpd {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

class ServerBoundsTest : public ::testing::Test {
 protected:
  void startServer(ServerOptions options) {
    options.errorLog = [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_ += line + "\n";
    };
    server_ = std::make_unique<Server>(router_, options);
    server_->listen(0, "127.0.0.1");
    server_->start();
  }

  std::uint16_t port() const { return server_->port(); }

  std::string logText() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  // Waits (generously) until the server holds at most `count` connections.
  bool connectionsDropTo(std::size_t count) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (server_->connections() <= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(ServerBoundsTest, AHandlerThatOutlastsTheWriteTimeOutStillGetsItsAnswerOut) {
  ServerOptions options;
  options.writeTimeout = 1s;
  router_.mount("/slow", [](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(1500ms);
    w.writeHeader(201);
    w.write("late but whole");
  });
  router_.mount("/slow-raise", [](ResponseWriter&, Request&) {
    std::this_thread::sleep_for(1500ms);
    throw std::runtime_error("gave up");
  });
  startServer(options);
  struct Case {
    const char* name;
    const char* target;
    int status;
    const char* body;
    int requests;  // on one connection, which stays usable after a late answer
  } cases[] = {
      {"answer", "/slow", 201, "late but whole", 2},
      {"handler that raised", "/slow-raise", 500, "500 Internal Server Error", 1},
  };
  for (const auto& c : cases) {
    RawClient client("127.0.0.1", port());
    for (int i = 0; i < c.requests; ++i) {
      ASSERT_TRUE(client.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n")) << c.name << " " << i;
      auto reply = client.read(15s);
      ASSERT_TRUE(reply) << c.name << " " << i << ": no answer";
      EXPECT_EQ(reply->status, c.status) << c.name << " " << i;
      EXPECT_EQ(reply->body, c.body) << c.name << " " << i;
    }
  }
}

TEST_F(ServerBoundsTest, AClientThatStopsReadingAfterASlowHandlerIsStillCutAtTheWriteTimeOut) {
  ServerOptions options;
  options.writeTimeout = 1s;
  std::atomic<bool> answered{false};
  router_.mount("/slow-large", [&](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(1500ms);
    w.write(std::string(64 << 20, 'l'));
    answered = true;
  });
  startServer(options);
  RawClient client("127.0.0.1", port());
  ASSERT_TRUE(client.send("GET /slow-large HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client reads nothing: the answer fills the socket buffers and its write stalls.
  for (auto until = std::chrono::steady_clock::now() + 10s; !answered && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(answered);
  EXPECT_TRUE(connectionsDropTo(0)) << server_->connections() << " still open";
  EXPECT_FALSE(client.read(10s)) << "the answer was cut short";
}

}  // namespace
}  // namespace platform::httpd
