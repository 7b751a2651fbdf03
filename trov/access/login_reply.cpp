/*
 * Checks the class of a login, works out the roles it grants and opens the session whose token
 * goes into the reply. Replies leave as exceptions raised by Emit, so a login that succeeds never
 * returns to its caller. The retry helper relies on this: it catches only the disabled-account
 * case and lets replies pass through.
 */
#include "trov/access/login_reply.h"

#include "kestlib/reply.h"
#include "platform/stack/stack.h"
#include "trov/access/tokens.h"

#include <boost/json/object.hpp>

namespace trov {

std::optional<std::string> knownClass(const std::optional<restle::Value>& value) {
  if (!value) return "A或B";
  const std::string& c = std::get<std::string>(*value);
  if (c == "A" || c == "B") return std::nullopt;
  return "class必须是A或B";
}

kestlib::Role classRole(const std::string& cls, kestlib::Role role) {
  // The customer bit is added before any test for zero, so an account with role 0 can log in as
  // "B" but not as "A".
  if (cls == "B") return role | kestlib::RoleCustomer;
  if (role.bits() == 0) kestlib::Emit(403, nullptr, "用户无授权");
  return role;
}

void emitLogin(kestlib::Role granted, std::uint64_t login, const std::string& ident, const std::string& name,
               const std::string& app) {
  auto [token, expiry] = genToken(granted, login, name, app);
  boost::json::object data;
  // Milliseconds since the Unix epoch.
  data["expire"] = std::chrono::duration_cast<std::chrono::milliseconds>(expiry.time_since_epoch()).count();
  data["ident"] = ident;
  data["login"] = login;
  data["name"] = name;
  data["role"] = granted.Values();
  data["token"] = token;
  kestlib::Emit(200, std::move(data), "OK");
}

void logInAsFound(const std::function<void()>& logIn) {
  try {
    logIn();
  } catch (const AccountDisabled&) {
    // Runs outside the try, so a second AccountDisabled goes to the caller instead of looping.
    logIn();
  }
  // Reached only if `logIn` returned normally, which breaks its contract.
  throw platform::stack::TracedError("a login ended without its reply");
}

}  // namespace trov
