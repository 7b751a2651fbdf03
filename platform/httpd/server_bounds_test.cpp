// The server's bounds under load: what the write time-out covers, running out of descriptors,
// and what request bodies hold in memory.
#include "platform/httpd/server.h"

#include "platform/httpd/testing/raw_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform::httpd {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::RawClient;
using testing::RawResponse;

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

// The descriptors this process has open.
int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 65536; ++fd) n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

// The process's soft limit of open files lowered for a test, the old one back at its end.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A socket made while descriptors are still free, connected when they are all taken.
class LateClient {
 public:
  LateClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~LateClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Connects to `port`, sends `request` and gives the status line of the answer, "" when none
  // came within `within`.
  std::string ask(std::uint16_t port, std::string_view request, std::chrono::milliseconds within) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    std::string got;
    for (auto until = std::chrono::steady_clock::now() + within; got.find("\r\n") == std::string::npos;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[512];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  int fd_;
};

TEST_F(ServerBoundsTest, OutOfDescriptorsTheAcceptLoopClosesIdleConnectionsForANewClient) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes open descriptors of their own inside the process (UBSan tests
  // whether memory is readable through a pipe), so a process with none left reports faults
  // that are not there. The service's own flood test covers the cap through the binary there.
  GTEST_SKIP() << "needs every descriptor of the process, which the sanitizer runtimes share";
#endif
  router_.mount("/", [](ResponseWriter& w, Request&) { w.write("here"); });
  ServerOptions options;
  options.maxConnections = 100000;  // the cap cannot help: the descriptors run out first
  startServer(options);
  LateClient fresh;
  std::vector<std::unique_ptr<RawClient>> silent;
  std::vector<int> fillers;
  {
    LoweredFileLimit limit(static_cast<rlim_t>(openDescriptors() + 64));
    // Silent connections until no socket can be made; what the server did not take yet goes
    // to files, so that it has no descriptor left at all.
    try {
      for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<RawClient>("127.0.0.1", port()));
    } catch (const std::runtime_error&) {
    }
    ASSERT_GE(silent.size(), 8u);
    std::this_thread::sleep_for(100ms);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    EXPECT_EQ(fresh.ask(port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5s), "HTTP/1.1 200 OK");
  }
  for (int fd : fillers) ::close(fd);
  std::string log = logText();
  EXPECT_NE(log.find("httpd: accept: Too many open files"), std::string::npos) << log;
  // The failures are reported now and then, not at every retry.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A route whose handler takes `bytes` through its request's charge and answers "taken" or
// "refused" with the milliseconds the take lasted; what it took is held until the answer.
HandlerFunc takeThroughCharge(std::uint64_t bytes) {
  return [bytes](ResponseWriter& w, Request& r) {
    auto start = std::chrono::steady_clock::now();
    bool taken = r.memory->take(bytes);
    auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    w.write(std::string(taken ? "taken " : "refused ") + std::to_string(lasted.count()));
  };
}

// A route whose handler holds its request, body and all, until the test opens the gate.
class HoldingRoute {
 public:
  HandlerFunc handler() {
    return [this](ResponseWriter& w, Request&) {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait_for(lock, 20s, [&] { return open_; });
      w.write("held");
    };
  }
  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return entered_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

std::string post(const char* target, std::size_t bodySize) {
  return std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bodySize) +
         "\r\n\r\n" + std::string(bodySize, 'b');
}

// The word of a takeThroughCharge() answer: "taken", "refused", or "" when none came.
std::string outcome(const std::optional<RawResponse>& reply) {
  if (!reply || reply->status != 200) return "";
  return reply->body.substr(0, reply->body.find(' '));
}

// A budget of 4 MiB of which a held request's body takes 3 MiB, with a reader that takes 2 MiB
// through its request's charge ("/read") and a route that answers whatever body it is given.
class ReaderWaitTest : public ServerBoundsTest {
 protected:
  static constexpr std::size_t kMiB = 1 << 20;

  void startHolding(std::chrono::milliseconds wait) {
    const RouteOptions inMemory{.spillAbove = 8 << 20};
    router_.mount("/hold", holding_.handler(), inMemory);
    router_.mount("/read", takeThroughCharge(2 * kMiB), inMemory);
    router_.mount("/keep", [](ResponseWriter& w, Request&) { w.write("kept"); }, inMemory);
    ServerOptions options;
    options.bodyMemory = 4 * kMiB;
    options.bodyMemoryWait = wait;
    startServer(options);
    holder_ = std::make_unique<RawClient>("127.0.0.1", port());
    ASSERT_TRUE(holder_->send(post("/hold", 3 * kMiB)));
    ASSERT_TRUE(holding_.waitEntered());
  }

  // The held handler ends before the gate it waits at goes.
  void TearDown() override {
    holding_.open();
    if (server_) server_->stop();
  }

  // Lets the held request end; false when its answer did not come.
  bool endHolding() {
    holding_.open();
    return holder_->read().has_value();
  }

  HoldingRoute holding_;
  std::unique_ptr<RawClient> holder_;
};

// A reader short of room in a budget that bodies fill waits for one to be given back; while it
// waits, another reader short of room is refused at once and a body that would take the room it
// waits for is answered 503, so that what is given back comes to it.
TEST_F(ReaderWaitTest, AReaderShortOfRoomWaitsForABodyToBeGivenBackAndTheOthersAreRefused) {
  // The wait ends with the room given back, long before this.
  ASSERT_NO_FATAL_FAILURE(startHolding(20s));
  RawClient waiter("127.0.0.1", port());
  ASSERT_TRUE(waiter.send(post("/read", 1)));
  // Half a MiB fits beside the held body, not beside the room the reader waits for.
  std::optional<RawResponse> kept;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    kept = exchange(port(), post("/keep", kMiB / 2));
    if (!kept || kept->status != 200) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 503) << "a body took the room the reader waits for";

  // A body of any size would be refused now: the second reader comes without one.
  auto other = exchange(port(), "GET /read HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(outcome(other), "refused") << "a second reader short of room waits behind the first";
  EXPECT_FALSE(waiter.read(50ms)) << "the reader gave up while the body is still held";

  ASSERT_TRUE(endHolding());
  auto waited = waiter.read(15s);
  EXPECT_EQ(outcome(waited), "taken") << (waited ? waited->body : "no answer");
  // Nothing is left waiting: the room is free for bodies again.
  auto after = exchange(port(), post("/keep", 3 * kMiB));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ReaderWaitTest, AReaderWaitsOnlyForRoomThatCanComeAndOnlyForItsWait) {
  ASSERT_NO_FATAL_FAILURE(startHolding(1s));
  struct Case {
    const char* name;
    std::size_t body;  // of the reader's own request
    std::int64_t leastMillis, mostMillis;
  } cases[] = {
      {"room held by another for longer than the wait", 1, 1000, 15000},
      // Its 2 MiB beside its own 3 MiB body pass the budget whatever is given back.
      {"more than the budget besides its own body", 3 * kMiB, 0, 800},
  };
  for (const auto& c : cases) {
    // The reader's own large body needs the room the held one takes.
    if (c.body > kMiB) {
      ASSERT_TRUE(endHolding()) << c.name;
    }
    auto reply = exchange(port(), post("/read", c.body));
    ASSERT_EQ(outcome(reply), "refused") << c.name << ": " << (reply ? reply->body : "no answer");
    std::int64_t lasted = std::stoll(reply->body.substr(reply->body.find(' ') + 1));
    EXPECT_GE(lasted, c.leastMillis) << c.name;
    EXPECT_LE(lasted, c.mostMillis) << c.name;
  }
}

}  // namespace
}  // namespace platform::httpd
