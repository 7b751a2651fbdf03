// The trov service: reads its command line and configuration, then runs.
#include "trov/apis.h"
#include "trov/cmdline.h"
#include "trov/conf.h"

#include "logra/catch.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Program start, before the command line: a failed registration is logged and stops the program.
  std::exception_ptr failed;
  logra::Catch([] { trov::registerApis(); }, failed);
  if (failed) return 1;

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
  // The error is logged by loadConfig itself.
  if (trov::loadConfig(options.conf)) return 1;
  return 0;
}
