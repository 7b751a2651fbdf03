/*
 * Joins main's start-up steps to the modules that do the work. `programStart` sets up what needs
 * no configuration, `loadHooks` supplies the callbacks that configuration loading runs,
 * `initAccount` serves the `-init` option, and `failedStart` turns an exception into an exit
 * status. The hooks share the global `db`, so their order matters.
 */
#include "trov/startup.h"

#include "kestlib/caller.h"
#include "kestlib/pubsub.h"
#include "kestlib/s3.h"
#include "kestlib/traits.h"
#include "logra/catch.h"
#include "logra/rotate.h"
#include "platform/stack/stack.h"
#include "token/token.h"
#include "trov/apis.h"
#include "trov/log.h"
#include "trov/store.h"
#include "trov/access/account.h"
#include "trov/access/tokens.h"
#include "trov/access/user.h"
#include "trov/devices/cache.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <vector>

namespace trov {

void programStart() {
  kestlib::StartEventBus();
  kestlib::registerTraits();
  token::Start();
  registerApis();
  initProd2Name();
  initAccounts();
  initSessions();
  installTokenCheck();
}

void installTokenCheck() {
  kestlib::setTokenCheck([](std::string_view token) {
    auto [caller, name] = chkToken(token);
    return kestlib::Caller{caller, std::move(name)};
  });
}

LoadHooks loadHooks() {
  LoadHooks hooks;
  hooks.setupLogging = [](const std::string& dir, std::int64_t split, int keep) { logra::Setup(dir, split, keep); };
  hooks.createLoggers = createLoggers;
  hooks.initTokenKey = [](const std::array<std::uint8_t, 16>& key) {
    // The view is given its length, so a zero byte inside the key does not cut it short.
    token::Init(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  };
  hooks.initDB = [](const std::string& host, const std::string& pass) {
    // `InitDB` leaves a handler that throws on nested use, so set-up itself fails on it;
    // `logNestedUse` then replaces it and needs `db` to be set.
    InitDB(host, pass);
    logNestedUse();
  };
  // Dereferences `db`, so it must run after the `initDB` hook.
  hooks.initSNCache = [] { InitSNCache(*db); };
  hooks.initCryptKey = [](const std::string& key) { kestlib::SetCryptKey(key); };
  hooks.makeS3 = [](const std::string& key, const std::string& secret, const std::string& endpoint,
                    const std::string& region) { return kestlib::S3(key, secret, endpoint, region); };
  return hooks;
}

int initAccount(const std::string& value) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  // Empty parts are kept: "a::b" gives "a", "" and "b", so an empty login passes the count below
  // and is left to `UpsertClient`.
  for (std::size_t colon; (colon = value.find(':', from)) != std::string::npos; from = colon + 1) {
    parts.push_back(value.substr(from, colon - from));
  }
  parts.push_back(value.substr(from));
  if (parts.size() != 3) {
    throw platform::stack::TracedError("invalid value for '-init', must be '<name>:<login>:<password>'");
  }
  return UpsertClient(parts[0], parts[1], parts[2]);
}

int failedStart(const std::exception_ptr& error) {
  std::exception_ptr reported = error;
  logra::Catch(error, reported);
  std::string text;
  try {
    std::rethrow_exception(reported);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  // Puts earlier standard output ahead of the error when both streams go to one place.
  std::fflush(stdout);
  fmt::print(stderr, "{}\nfor more info, see '{}'\n", text, cfg.Logging.Path);
  return 1;
}

}  // namespace trov
