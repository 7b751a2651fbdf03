// The trov service: program start, command line, configuration, then the services in order,
// and the HTTP server until its listener fails or a stop signal ends it.
#include "trov/cmdline.h"
#include "trov/conf.h"
#include "trov/devices/devmon.h"
#include "trov/gui.h"
#include "trov/serve.h"
#include "trov/startup.h"
#include "trov/access/tasks.h"
#include "trov/distribution/upload.h"

#include "logra/catch.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves SIGTERM and SIGINT to their handler.
  trov::watchStopSignals();

  // Program start: what needs no configuration, the registration of every API included; a
  // failure there is logged and stops the program.
  std::exception_ptr failed;
  logra::Catch([] { trov::programStart(); }, failed);
  if (failed) return 1;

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

  // 2. The configuration, with log files, loggers, token key and database; the error is
  // logged by loadConfig itself.
  if (trov::loadConfig(options.conf, trov::loadHooks())) return 1;

  // 3. From here on a raise ends the start with its text and where the log is.
  try {
    // 4. -init creates or updates an administrator account and ends the process.
    if (!options.init.empty()) return trov::initAccount(options.init);

    // 5. Housekeeping, with the system token before any request is served.
    trov::startHouseKeeping();

    // 6. The device monitor.
    trov::startDeviceMonitor();

    // 7. The upload handler with the public downloads "/dl/" and the sweep of the store.
    trov::installUploadHandler();

    // 8. The web front-end libraries and "/".
    trov::loadGUI();

    // 9-11. The HTTP server: logs and prints its port and log directory, then serves until
    // its listener fails (raised) or a stop signal has let the requests under way finish.
    trov::serveHTTP();
  } catch (...) {
    return trov::failedStart(std::current_exception());
  }

  // 12. Stopped by a signal: the last record, the logs flushed, status 0.
  trov::endStopped();
}
