// The service's HTTP server and its clean stop: SIGTERM or SIGINT stops accepting, lets the
// requests under way finish (for at most `kStopGrace`) and ends the process with status 0.
//
//   trov::watchStopSignals();   // first thing in main, before any thread starts
//   trov::serveHTTP();  trov::endStopped();
#pragma once

#include "platform/httpd/server.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace trov {

// How long a stop waits for the requests under way before it cuts them off.
inline constexpr std::chrono::seconds kStopGrace{30};

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread started after it,
// and starts the thread that handles them: before `serveHTTP` runs, a signal ends the process
// as it would without a handler; while serving it stops the server cleanly; a second signal
// during that stop ends the process at once.
void watchStopSignals();

// The most connections served at once when the process may open `openFiles` files: room is
// left below the limit for the database, files and peers, so that idle connections are closed
// for new clients before descriptors run out; at most 50,000.
std::size_t connectionCap(std::uint64_t openFiles);

// The options the service serves with: read and write time-outs of 60 s, and the connection
// cap of the open-file limit, whose soft value is first raised to the hard one.
platform::httpd::ServerOptions serverOptions();

// Runs the HTTP server on the process-wide route table at ":" + `cfg.Port` (every interface)
// with read and write time-outs of 60 s: logs and prints "trov: port=<port>; log=<log
// directory>", then serves. Returns once a stop signal has ended serving; raises when the
// listener fails.
void serveHTTP();

// Logs "trov: stopped", flushes the log files and standard streams and ends the process with
// status 0.
[[noreturn]] void endStopped();

}  // namespace trov
