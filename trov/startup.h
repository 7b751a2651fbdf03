// The pieces of the service's start-up that main runs in order: what exists from program
// start, what loading the configuration sets up, the `-init` option and the report of a
// failed start.
//
//   trov::programStart();
//   if (trov::loadConfig(options.conf, trov::loadHooks())) return 1;
#pragma once

#include "trov/conf.h"

#include <exception>
#include <string>

namespace trov {

// Program start, before the command line is read: the two property-trait lists, the token module with a random key and its
// sweeper, every API's registration on the process-wide route table, the hardware-name cache,
// the one-time-code cache
// and the default avatar, the session cache with the client apps and the seeded session-id
// generator, and the token check of requests. Reads no configuration, database or network;
// raises when a registration fails.
void programStart();

// Hands `chkToken` to the handler skeleton (kestlib::setTokenCheck) as the check of a request's
// token `t`.
void installTokenCheck();

// What loading the configuration sets up: log files, loggers, token key, database, the serial
// and KestID lookup caches.
LoadHooks loadHooks();

// The `-init` option: `value` split at every ":" must give name, login and password, which go
// to `UpsertClient`; gives its exit status. Other numbers of parts raise "invalid value for
// '-init', must be '<name>:<login>:<password>'".
int initAccount(const std::string& value);

// Logs `error` with its call stack, prints its text and "for more info, see '<log
// directory>'" on standard error, and gives the exit status 1.
int failedStart(const std::exception_ptr& error);

}  // namespace trov
