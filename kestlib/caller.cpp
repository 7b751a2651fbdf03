#include "kestlib/caller.h"

#include "kestlib/reply.h"

#include <atomic>
#include <memory>

namespace kestlib {
namespace {

Caller refuseEveryToken(std::string_view) { Emit(401, "0", "session not found"); }

std::atomic<std::shared_ptr<const TokenCheck>>& installed() {
  // Never destroyed: requests may still check tokens while the process exits.
  static auto* check = new std::atomic<std::shared_ptr<const TokenCheck>>(std::make_shared<const TokenCheck>(refuseEveryToken));
  return *check;
}

}  // namespace

void setTokenCheck(TokenCheck check) {
  if (!check) check = refuseEveryToken;
  installed().store(std::make_shared<const TokenCheck>(std::move(check)));
}

Caller checkToken(std::string_view token) {
  auto check = installed().load();
  return (*check)(token);
}

}  // namespace kestlib
