#include "trov/log.h"

namespace trov {

// Defines both loggers as globals, which createLoggers later assigns over.
logra::Emitter logger;
logra::Emitter debugger;

void createLoggers() {
  logger = logra::NewLogger();
  debugger = logra::NewDebugger();
}

}  // namespace trov
