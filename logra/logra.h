// The logging module: loggers and records, raising checks, stopping raises at the edge of a
// task, call stacks, and the rotated log files.
//
//   logra::Setup(cfg.logging.path, cfg.logging.split, cfg.logging.keep);
//   logra::Log("trov: port={{port}}; log={{path}}", "port", port, "path", dir);
#pragma once

#include "logra/assert.h"
#include "logra/callstack.h"
#include "logra/catch.h"
#include "logra/item.h"
#include "logra/log.h"
#include "logra/rotate.h"
#include "logra/value.h"
