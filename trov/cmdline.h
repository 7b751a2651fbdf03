// The command line of the service: flags written with one or two dashes, values as
// "-conf x" or "-conf=x".
//
//   auto options = trov::parseCommandLine({argv + 1, argv + argc});
//   if (options.help) std::cout << trov::usage();
#pragma once

#include "platform/stack/stack.h"

#include <string>
#include <vector>

namespace trov {

struct Options {
  std::string conf;      // -conf: the configuration file
  bool version = false;  // -version: print the version line and end
  std::string init;      // -init: <name>:<login>:<pass> of an administrator to create or update
  bool help = false;     // -h or -help was given
};

// A malformed command line; its text says what is wrong.
class CommandLineError : public platform::stack::TracedError {
 public:
  using TracedError::TracedError;
};

// The options of `args` (the arguments after the program name); raises CommandLineError for an
// unknown flag, a flag without its value, a bad boolean value or an argument that is no flag.
Options parseCommandLine(const std::vector<std::string>& args);

// The usage text: every flag with its help text.
std::string usage();

// "V<version>.<revision>" followed by a line end.
std::string versionLine();

}  // namespace trov
