// The caller of a protected API and the one seam through which the handler skeleton checks the
// access token `t`. The sessions module installs its token check at start-up; until then every
// token is refused as {401, "0", "session not found"}.
//
//   kestlib::setTokenCheck([](std::string_view t) { return sessionCaller(t); });
//   kestlib::Caller who = kestlib::checkToken(args.String("t"));   // raises 401 on failure
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestlib {

struct Caller {
  // Bits 0-39: the session's login; bits 40-63: the role bits the token was issued with.
  std::uint64_t value = 0;
  // The user name of the session.
  std::string name;

  // The login, bits 0-39 of `value`.
  std::uint64_t login() const { return value & ((std::uint64_t{1} << 40) - 1); }
};

// Gives the caller of a valid token; raises an HttpReply with code 401 for any other.
using TokenCheck = std::function<Caller(std::string_view token)>;

// Makes `check` the token check of every later request; an empty one restores the default, which
// refuses every token. Safe to call while requests run.
void setTokenCheck(TokenCheck check);

// The installed check applied to `token`.
Caller checkToken(std::string_view token);

}  // namespace kestlib
