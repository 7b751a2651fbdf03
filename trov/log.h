// The service's two loggers, made while the configuration loads and used by every part of the
// service afterwards.
//
//   trov::logger("removed {{cnt}} expired tokens", "cnt", n);
//   trov::debugger("lookup {{key}}", "key", key);   // silent: nothing turns debugging on
#pragma once

#include "logra/log.h"

namespace trov {

// The program logger and the debug logger. Until `createLoggers` runs they are loggers without
// presets, so that records written before are not lost.
extern logra::Emitter logger;
extern logra::Emitter debugger;

// Makes `logger` and `debugger` (no preset attributes); called once while loading.
void createLoggers();

}  // namespace trov
