#include "trov/serve.h"

#include "logra/log.h"
#include "trov/log.h"
#include "platform/httpd/server.h"
#include "trov/conf.h"

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace trov {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// What the signal thread and serveHTTP share.
struct StopState {
  std::mutex mutex;
  std::condition_variable changed;
  platform::httpd::Server* server = nullptr;
  bool stopping = false;
  bool stopped = false;
};

StopState& stopState() {
  static auto* state = new StopState;  // used until the process ends, never destroyed
  return *state;
}

// Ends the process by `sig` as if nothing handled it.
[[noreturn]] void dieBy(int sig) {
  std::fflush(nullptr);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

void handleSignals() {
  sigset_t set = stopSignals();
  StopState& state = stopState();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    platform::httpd::Server* server = nullptr;
    bool again = false;
    {
      std::lock_guard lock(state.mutex);
      server = state.server;
      again = state.stopping;
      state.stopping = true;
    }
    if (server == nullptr) logra::Sync();  // a second signal ends the process without waiting
    if (server == nullptr || again) dieBy(sig);
    const char* name = ::sigabbrev_np(sig);
    logger("trov: SIG{{signal}} received; stopping", "signal", name ? name : "?");
    bool drained = server->shutdown(kStopGrace);
    if (!drained) logger("trov: requests still under way after {{grace}} were cut off", "grace", kStopGrace);
    {
      std::lock_guard lock(state.mutex);
      state.stopped = true;
    }
    state.changed.notify_all();
  }
}

}  // namespace

void watchStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(handleSignals).detach();
}

std::size_t connectionCap(std::uint64_t openFiles) {
  // Schedulers' long polls wait parked, holding a connection but no thread.
  constexpr std::uint64_t kMost = 50000;
  // The database pool, log files and the front-end's and store's files; and for the requests
  // under way, which each may open a peer's socket, a spilled body or a file it sends, a
  // fifth of the limit.
  constexpr std::uint64_t kFixedReserve = 256;
  std::uint64_t reserve = std::max(kFixedReserve, openFiles / 5);
  std::uint64_t cap = openFiles > 2 * reserve ? openFiles - reserve : openFiles / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(cap, 1, kMost));
}

platform::httpd::ServerOptions serverOptions() {
  platform::httpd::ServerOptions options;
  options.readTimeout = std::chrono::seconds(60);
  options.writeTimeout = std::chrono::seconds(60);
  options.maxConnections = connectionCap(platform::httpd::raiseOpenFileLimit());
  return options;
}

void serveHTTP() {
  // Never destroyed: after a stop that cut requests off, their handlers may still run.
  auto* server = new platform::httpd::Server(platform::httpd::defaultRouter(), serverOptions());
  StopState& state = stopState();
  {
    std::lock_guard lock(state.mutex);
    state.server = server;
  }
  logger("trov: port={{port}}; log={{path}}", "port", cfg.Port, "path", cfg.Logging.Path);
  fmt::print(stdout, "trov: port={}; log={}\n", cfg.Port, cfg.Logging.Path);
  std::fflush(stdout);
  server->listen(cfg.Port);
  server->serve();
  // Serving ended only because a stop began: wait until it is done.
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, [&] { return state.stopped; });
}

void endStopped() {
  logger("trov: stopped");
  // Every record logged so far reaches its file before the process ends.
  logra::Sync();
  std::fflush(nullptr);
  // Background tasks still run: leave without running their destructors under them.
  std::_Exit(0);
}

}  // namespace trov
