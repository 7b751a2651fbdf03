// What the one-click and WeChat logins share: the class check of a caller and the reply of an
// accepted login.
//
//   kestlib::Role granted = trov::classRole(args.String("class"), account.role);
//   trov::emitLogin(granted, login, account.ident, account.name, getApp(args, login));
#pragma once

#include "kestlib/role.h"
#include "restle/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace trov {

// Checks the `class` parameter: exactly "A" or "B", else "class必须是A或B".
std::optional<std::string> knownClass(const std::optional<restle::Value>& value);

// The role bits of a login of class `cls` by an account holding `role`: class "B" adds the
// customer bit; class "A" raises {403, null, "用户无授权"} for an account without role.
kestlib::Role classRole(const std::string& cls, kestlib::Role role);

// Opens the session and raises the reply {200, {expire, ident, login, name, role, token}, "OK"}.
[[noreturn]] void emitLogin(kestlib::Role granted, std::uint64_t login, const std::string& ident,
                            const std::string& name, const std::string& app);

// Runs `logIn`, which reads the account and answers through `emitLogin`. When the account was
// disabled between the two (the open raised `AccountDisabled`), runs it once more, so that the
// request is answered as its route answers the account as it is now.
[[noreturn]] void logInAsFound(const std::function<void()>& logIn);

}  // namespace trov
