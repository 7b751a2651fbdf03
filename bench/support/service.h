// What the benchmark programs that stand the service up share: its database opened on a fresh
// database of the private server, and, for the servers that the load scripts start, the stop
// signals taken by a waiting thread rather than by the default action.
//
//   sigset_t stops = bench::blockStops();   // first in main, before any thread starts
//   bench::openDatabase();
//   server.start();
//   bench::waitForStop(stops);
#pragma once

#include "trov/store.h"

#include "rowkit/testing/test_db.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

// Opens the service's database quietly: the schema's "init table" lines would mix into the
// output that the load scripts read.
inline void openDatabase() {
  auto& base = rowkit::testing::database();
  std::fflush(stdout);  // what was printed before goes out, not to /dev/null
  int out = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  auto restore = [&] {
    std::fflush(stdout);
    ::dup2(out, 1);
    ::close(out);
    ::close(null);
  };
  try {
    trov::InitDB(base.host(), base.pass(), base.name());
  } catch (...) {
    restore();  // the failure is reported on the real output
    throw;
  }
  restore();
}

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts afterwards, so
// that only `waitForStop` takes them; returns the set.
inline sigset_t blockStops() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return stops;
}

// Returns once SIGTERM or SIGINT arrived.
inline void waitForStop(const sigset_t& stops) {
  int signal = 0;
  sigwait(&stops, &signal);
}

}  // namespace bench
