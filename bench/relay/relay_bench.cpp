// Peak memory of relaying a large scheduler reply: a relay server (a child process, measured
// alone) answers "/relay" through the request guard and kestlib::relayCall from a scheduler
// of this process that serves one compact reply of TROV_BENCH_REPLY_MIB MiB (default 100).
// Prints the child's resident base, and its peak over the base for 1 and for 8 relays at once,
// against the reply's size. TROV_BENCH_TREE=1 measures one relay through the value tree too
// (several GiB at 100 MiB).
#include "kestlib/http.h"
#include "kestlib/scheduler.h"
#include "kestlib/scheduler_relay.h"

#include "platform/httpc/client.h"
#include "restle/testing/server.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string compactReply(std::size_t bytes) {
  std::string body = R"({"code":200,"data":{"nodes":[)";
  for (std::size_t i = 0; body.size() < bytes; ++i) {
    body += fmt::format(R"({{"serial":"S{:010}","online":{},"rssi":{},"lat":31.2{:06},"props":{{"t":"station","v":{}}}}},)", i,
                        i % 3 == 0 ? "true" : "false", -40 - static_cast<int>(i % 60), i % 1000000, i);
  }
  body += R"(null],"total":1},"mesg":"OK"})";
  return body;
}

// A field of /proc/<pid>/status in KiB.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Calls `target` of the relay server `count` times at once, the replies discarded as they come.
void callAtOnce(std::uint16_t port, const std::string& target, int count) {
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&] {
      platform::httpc::Transfer transfer;
      std::uint64_t got = 0;
      transfer.sink = [&](std::string_view piece) { got += piece.size(); };
      auto answer = platform::httpc::stream("GET", "http://127.0.0.1:" + std::to_string(port) + target, {}, transfer);
      if (answer.status != 200 || got == 0) fmt::print(stderr, "relay answered {} ({} bytes)\n", answer.status, got);
    });
  }
  for (auto& client : clients) client.join();
}

}  // namespace

int main() {
  const char* mib = std::getenv("TROV_BENCH_REPLY_MIB");
  const std::size_t replyBytes = static_cast<std::size_t>(mib != nullptr ? std::atol(mib) : 100) << 20;
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) return 1;

  // Forked before any thread starts; the parent's reply is built after, so that none of its
  // pages are the child's.
  pid_t child = ::fork();
  if (child == 0) {
    std::uint16_t schedulerPort = 0;
    if (::read(toChild[0], &schedulerPort, sizeof schedulerPort) != sizeof schedulerPort) return 1;
    restle::testing::LoopbackServer relayServer;
    kestlib::SchedulerAddr at{"03bench", "127.0.0.1", schedulerPort};
    auto route = [&](bool tree) {
      return [&, tree](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
        kestlib::Ret guard(w, r, nullptr, [](std::string_view) {});
        if (!guard) return;
        guard.run([&] {
          kestlib::SchedulerCall call{.path = {"api", "node", "summary"}, .timeout = std::chrono::seconds(120)};
          if (!tree) kestlib::relayCall(at, call);
          auto answer = kestlib::callScheduler(at, call);
          kestlib::relay(kestlib::decodeEnvelope(answer.body));
        });
      };
    };
    relayServer.router().mount("/relay", route(false));
    relayServer.router().mount("/tree", route(true));
    std::uint16_t port = relayServer.port();
    if (::write(toParent[1], &port, sizeof port) != sizeof port) return 1;
    for (;;) ::pause();
  }

  std::string reply = compactReply(replyBytes);
  restle::testing::LoopbackServer scheduler;
  scheduler.router().mount("/api/", [&](platform::httpd::ResponseWriter& w, platform::httpd::Request&) { w.write(reply); });
  std::uint16_t schedulerPort = scheduler.port();
  std::uint16_t relayPort = 0;
  if (::write(toChild[1], &schedulerPort, sizeof schedulerPort) != sizeof schedulerPort ||
      ::read(toParent[0], &relayPort, sizeof relayPort) != sizeof relayPort) {
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long base = statusKiB(child, "VmRSS");
  double replyMiB = static_cast<double>(reply.size()) / (1 << 20);
  fmt::print("reply {:.1f} MiB (compact); relay server base {:.1f} MiB\n", replyMiB, base / 1024.0);
  auto measure = [&](const char* what, const std::string& target, int count) {
    resetPeak(child);
    callAtOnce(relayPort, target, count);
    double peak = (statusKiB(child, "VmHWM") - base) / 1024.0;
    fmt::print("{:<28} peak over base {:8.1f} MiB = {:5.2f} x the reply ({:.2f} x per relay)\n", what, peak,
               peak / replyMiB, peak / replyMiB / count);
  };
  measure("1 relay", "/relay", 1);
  measure("8 relays at once", "/relay", 8);
  if (const char* tree = std::getenv("TROV_BENCH_TREE"); tree != nullptr && std::string(tree) == "1") {
    measure("1 relay through the tree", "/tree", 1);
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
