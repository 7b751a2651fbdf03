// The request path under load: the request log loses, tears and reorders nothing while its file
// rotates every few milliseconds and when SIGTERM stops the service in the middle of the load;
// large bodies sent by many clients at once leave the service's memory within its budget, and a
// flood of forms has one answered at least and the others refused.
#include "tests/harness/trov_process.h"

#include "platform/httpd/testing/raw_client.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <re2/re2.h>
#include <zlib.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bb = trov::blackbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::httpd::testing::RawClient;

std::string readPlain(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readArchive(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "";
  std::string text;
  char buffer[1 << 16];
  for (int n; (n = gzread(gz, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  gzclose(gz);
  return text;
}

// Every record of the request log "log" in `dir` in the order written: the rotated files and
// archives by their names' stamp and counter, then the active file. A rotated file whose archive
// exists too was being compressed when the process ended: the plain file is the whole one.
std::string wholeLog(const fs::path& dir) {
  static const RE2 kRotated(R"(log\.(\d{8}_\d{6})(?:_(\d+))?(\.gz)?)");
  std::map<std::pair<std::string, unsigned>, std::pair<std::optional<fs::path>, std::optional<fs::path>>> rotated;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string(), stamp, counter, gz;
    if (!RE2::FullMatch(name, kRotated, &stamp, &counter, &gz)) continue;
    auto& files = rotated[{stamp, counter.empty() ? 0u : static_cast<unsigned>(std::stoul(counter))}];
    (gz.empty() ? files.first : files.second) = entry.path();
  }
  std::string text;
  for (const auto& [key, files] : rotated) text += files.first ? readPlain(*files.first) : readArchive(*files.second);
  return text + readPlain(dir / "log");
}

// The outcome of one load client: the numbers of its requests that were answered 200, in order.
struct Answered {
  std::vector<int> numbers;
};

// Keep-alive clients asking "/api/version?n=<client>-<number>" one after another, as wrk does,
// until `stop` is set or the service stops answering.
class Load {
 public:
  Load(std::uint16_t port, int clients, int perClient) : answered_(static_cast<std::size_t>(clients)) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, c, perClient] { run(port, c, perClient); });
    }
  }
  ~Load() { join(); }

  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  int total() const { return total_.load(); }
  void stop() { stop_ = true; }
  const std::vector<Answered>& answered() const { return answered_; }

 private:
  void run(std::uint16_t port, int c, int perClient) {
    std::optional<RawClient> client;
    for (int i = 0; i < perClient && !stop_; ++i) {
      try {
        if (!client) client.emplace("127.0.0.1", port);
      } catch (const std::exception&) {
        return;  // refused: the service has stopped
      }
      auto reply = client->send(fmt::format("GET /api/version?n={}-{} HTTP/1.1\r\nHost: x\r\n\r\n", c, i))
                       ? client->read(30s)
                       : std::nullopt;
      if (!reply) {
        client.reset();  // closed (a drain ends keep-alive): the next request tries a new connection
        continue;
      }
      if (reply->status == 200) {
        answered_[static_cast<std::size_t>(c)].numbers.push_back(i);
        ++total_;
      }
      if (reply->header("Connection") == "close") client.reset();
    }
  }

  std::vector<Answered> answered_;
  std::vector<std::thread> threads_;
  std::atomic<int> total_{0};
  std::atomic<bool> stop_{false};
};

// Checks the log of the load: every line a whole record or an attribute of one, each answered
// request with its request line, reply line and elapsed line in that order, and each client's
// request lines in the order it sent them.
void expectWholeAndInOrder(const std::string& log, const std::vector<Answered>& answered) {
  static const RE2 kRecord(R"(- \d{8}_\d{6}\.\d{3}(?:[+-]\d{4}|Z): (.*))");
  static const RE2 kRequest(R"(\[([0-9a-f]{8})@unknown\][^>]*> GET /api/version(?:\?n=(\d+)-(\d+))?)");
  static const RE2 kReply(R"(\[([0-9a-f]{8})\] 200 OK)");
  static const RE2 kElapsed(R"(\[([0-9a-f]{8})\] elapsed \d+ millis)");
  std::map<std::pair<int, int>, std::string> idOf;           // (client, number) -> request id
  std::map<std::pair<int, int>, std::size_t> positionOf;     // (client, number) -> record index
  std::map<std::string, std::array<int, 3>> seen;            // id -> request, reply, elapsed lines so far
  std::istringstream in(log);
  std::size_t index = 0;
  int torn = 0;
  for (std::string line; std::getline(in, line); ++index) {
    std::string message, id, client, number;
    if (!RE2::FullMatch(line, kRecord, &message)) {
      if (!line.starts_with("  ") && ++torn <= 5) ADD_FAILURE() << "torn line " << index << ": " << line;
      continue;
    }
    if (RE2::FullMatch(message, kRequest, &id, &client, &number)) {
      ++seen[id][0];
      if (client.empty()) continue;  // the harness's own probe
      std::pair<int, int> key{std::stoi(client), std::stoi(number)};
      idOf[key] = id;
      positionOf[key] = index;
    } else if (RE2::FullMatch(message, kReply, &id)) {
      auto& counts = seen[id];
      if (++counts[1] > counts[0]) ADD_FAILURE() << "reply before its request: " << line;
    } else if (RE2::FullMatch(message, kElapsed, &id)) {
      auto& counts = seen[id];
      if (++counts[2] > counts[1]) ADD_FAILURE() << "elapsed before its reply: " << line;
    }
  }
  EXPECT_EQ(torn, 0);
  int missing = 0;
  for (std::size_t c = 0; c < answered.size(); ++c) {
    std::size_t last = 0;
    for (int number : answered[c].numbers) {
      std::pair<int, int> key{static_cast<int>(c), number};
      auto found = idOf.find(key);
      if (found == idOf.end()) {
        if (++missing <= 5) ADD_FAILURE() << "no request line of answered request " << c << "-" << number;
        continue;
      }
      const auto& counts = seen[found->second];
      EXPECT_TRUE(counts[0] == counts[1] && counts[1] == counts[2]) << "records of " << c << "-" << number;
      EXPECT_GT(positionOf[key] + 1, last) << "request " << c << "-" << number << " out of order";
      last = positionOf[key] + 1;
    }
  }
  EXPECT_EQ(missing, 0);
}

bb::Config rotatingEveryFewRequests() {
  // About a dozen requests fill a file: under load it rotates every few milliseconds.
  return bb::Config().set("logging", "{path: logs, split: 4096, keep: 1000000}");
}

TEST(RequestLog, RotatingUnderLoadLosesTearsAndReordersNoRecord) {
  bb::TrovProcess trov(rotatingEveryFewRequests());
  ASSERT_TRUE(trov.ready());
  Load load(trov.port(), 16, 200);
  load.join();
  EXPECT_EQ(load.total(), 16 * 200);
  ASSERT_EQ(trov.stop(), 0);
  std::size_t rotations = 0;
  for (const auto& entry : fs::directory_iterator(trov.logDir())) rotations += entry.path().filename() != "log";
  EXPECT_GT(rotations, 100u) << "the load should rotate the log many times";
  expectWholeAndInOrder(wholeLog(trov.logDir()), load.answered());
}

TEST(RequestLog, SIGTERMUnderLoadKeepsTheRecordsOfEveryAnsweredRequest) {
  bb::TrovProcess trov(rotatingEveryFewRequests());
  ASSERT_TRUE(trov.ready());
  Load load(trov.port(), 16, 1000000);
  for (auto until = std::chrono::steady_clock::now() + 60s; load.total() < 1000 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(load.total(), 1000);
  trov.signal(SIGTERM);
  auto status = trov.wait(60s);
  load.stop();
  load.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string log = wholeLog(trov.logDir());
  EXPECT_TRUE(log.ends_with("trov: stopped\n"));
  expectWholeAndInOrder(log, load.answered());
}

// VmHWM (the peak resident size) of process `pid`, in bytes.
std::uint64_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(RequestBodies, SixteenClientsSending60MiBEachStayWithinTheMemoryBudget) {
  constexpr std::uint64_t kBudget = std::uint64_t{256} << 20;  // the server's budget for bodies in memory
  constexpr std::size_t kBody = std::size_t{60} << 20;
  bb::TrovProcess trov;
  ASSERT_TRUE(trov.ready());
  ASSERT_TRUE(trov.startupLogged());
  const std::uint64_t before = peakResident(trov.pid());
  ASSERT_GT(before, 0u);
  const std::string piece(1 << 20, 'b');
  std::vector<int> statuses(16, 0);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < statuses.size(); ++c) {
    clients.emplace_back([&, c] {
      // Half with libcurl's usual form type, which the APIs refuse above 10 MiB, half with none.
      std::string type = c % 2 ? "Content-Type: application/x-www-form-urlencoded\r\n" : "";
      RawClient client("127.0.0.1", trov.port());
      if (!client.send(fmt::format("POST /api/version HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n", type, kBody))) return;
      for (std::size_t sent = 0; sent < kBody; sent += piece.size()) {
        if (!client.send(piece)) return;
      }
      if (auto reply = client.read(60s)) statuses[c] = reply->status;
    });
  }
  for (auto& client : clients) client.join();
  for (std::size_t c = 0; c < statuses.size(); ++c) {
    EXPECT_TRUE(statuses[c] >= 200 && statuses[c] < 500) << "client " << c << ": " << statuses[c];
  }
  const std::uint64_t after = peakResident(trov.pid());
  RecordProperty("peak_resident_before", std::to_string(before));
  RecordProperty("peak_resident_after", std::to_string(after));
  EXPECT_LT(after - before, kBudget) << "peak resident size " << before << " -> " << after;
  EXPECT_EQ(trov.get("/api/version").status, 200);
}

// A flood of forms, more than the body budget holds: every body is sent only once each request
// has been admitted or refused, so that the first parses find the budget full of bodies, as on a
// loaded machine. One form at least is answered, every other one refused with 503, and the
// service's memory stays within a bound.
TEST(RequestBodies, AFloodOfFormsAnswersOneAtLeastAndRefusesTheOthersWithinTheMemoryBudget) {
  constexpr std::uint64_t kBudget = std::uint64_t{256} << 20;  // the server's budget for bodies in memory
  constexpr int kClients = 100;
  // Freed memory goes back at once, so that the peak resident size measures what is held.
  std::string sanitizer = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  bb::TrovProcess trov(bb::Config().environment("ASAN_OPTIONS", sanitizer + ":quarantine_size_mb=0"));
  ASSERT_TRUE(trov.ready());
  ASSERT_TRUE(trov.startupLogged());
  const std::string token = trov.signIn(13900000077, 0, "flood");
  ASSERT_EQ(trov.call("POST", "/api/ui/roles", "t=" + token).status, 200);
  const std::uint64_t before = peakResident(trov.pid());
  ASSERT_GT(before, 0u);

  auto field = [](const std::string& name, const std::string& value) {
    return "--b\r\nContent-Disposition: form-data; name=" + name + "\r\n\r\n" + value + "\r\n";
  };
  // Two values of 1.9 MiB: under the threshold above which a body goes to a file, and a parse
  // needs as much again.
  const std::string body = field("t", token) + field("pad1", std::string(1900 << 10, 'p')) +
                           field("pad2", std::string(1900 << 10, 'q')) + "--b--";
  ASSERT_LT(body.size(), std::size_t{4} << 20);
  ASSERT_LT(kBudget % body.size(), std::uint64_t{2 * 1900} << 10) << "the bodies admitted leave no room for a parse";
  const std::string head = fmt::format(
      "POST /api/ui/roles HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: {}\r\n\r\n", body.size());

  std::mutex mutex;
  std::condition_variable changed;
  int decided = 0;  // clients refused at once or waiting to send their bodies
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      std::optional<platform::httpd::testing::RawResponse> reply;
      try {
        RawClient client("127.0.0.1", trov.port());
        bool sent = client.send(head);
        // A request refused for its body is answered at once (a late refusal comes while the
        // others arrive, and is read before the body would be sent).
        if (sent) reply = client.read(300ms);
        {
          std::unique_lock lock(mutex);
          ++decided;
          changed.notify_all();
          changed.wait_for(lock, 30s, [&] { return decided >= kClients; });
        }
        if (sent && !reply) reply = client.read(10ms);
        if (sent && !reply && client.send(body)) reply = client.read(60s);
      } catch (const std::exception&) {
      }
      if (!reply) {
        replies[i] = "no answer";
      } else if (reply->status != 200) {
        replies[i] = std::to_string(reply->status);
      } else {
        auto envelope = boost::json::parse(reply->body);
        replies[i] = "code " + boost::json::serialize(envelope.at("code"));
      }
    });
  }
  for (auto& client : clients) client.join();
  std::map<std::string, int> counts;
  for (const auto& reply : replies) ++counts[reply];
  std::string shown;
  for (const auto& [reply, count] : counts) shown += fmt::format(" {}: {};", reply, count);
  EXPECT_GE(counts["code 200"], 1) << shown;
  EXPECT_EQ(counts["code 200"] + counts["503"] + counts["code 503"], kClients) << shown;
  EXPECT_GE(counts["503"] + counts["code 503"], 1) << shown;
  const std::uint64_t after = peakResident(trov.pid());
  RecordProperty("peak_resident_before", std::to_string(before));
  RecordProperty("peak_resident_after", std::to_string(after));
  // The bodies and forms held at once, with the sanitizer's shadow of them and what the service
  // holds besides; without the budget the bodies alone would take some 380 MiB, their parses as
  // much again.
  EXPECT_LT(after - before, kBudget + kBudget / 2) << "peak resident size " << before << " -> " << after;
  EXPECT_EQ(trov.stop(), 0);
}

}  // namespace
