// The trov service: reads its command line and configuration, starts its services in order,
// then serves HTTP until its listener fails or a stop signal ends it.
#include "trov/cmdline.h"
#include "trov/conf.h"
#include "trov/devmon.h"
#include "trov/gui.h"
#include "trov/serve.h"
#include "trov/upload.h"

#include "logra/catch.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Logs `error` with its call stack, prints its text and where the log is, gives status 1.
int failedStart(const std::exception_ptr& error) {
  std::exception_ptr reported = error;
  logra::Catch(error, reported);
  std::string text = "unknown error";
  try {
    std::rethrow_exception(reported);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::fflush(stdout);
  fmt::print(stderr, "{}\nfor more info, see '{}'\n", text, trov::cfg.Logging.Path);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves the stop signals to their handler.
  trov::watchStopSignals();

  // 1. The command line.
  trov::Options options;
  try {
    options = trov::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const trov::CommandLineError& e) {
    std::cerr << e.what() << "\n" << trov::usage();
    return 2;
  }
  if (options.help) {
    std::cout << trov::usage();
    return 0;
  }
  if (options.version) {
    std::cout << trov::versionLine();
    return 0;
  }

  // 2. The configuration; the error is logged by loadConfig itself.
  if (trov::loadConfig(options.conf)) return 1;

  // 3. From here on a raise ends the start with its text and where the log is.
  try {
    // 6. The device monitor.
    trov::startDeviceMonitor();
    // 7. The upload handler with the public downloads "/dl/" and the sweep of the store.
    trov::installUploadHandler();
    // 8. The web front-end libraries and "/".
    trov::loadGUI();
    // 9-11. The HTTP server, until its listener fails or a stop signal ends it.
    trov::serveHTTP();
  } catch (...) {
    return failedStart(std::current_exception());
  }
  // Stopped by a signal: the requests under way have finished.
  trov::endStopped();
}
