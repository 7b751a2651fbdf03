// User accounts: the lookup by login that every part of the service uses, and the creation of
// an administrator account from the command line.
//
//   trov::UserInfo u = trov::GetUser(login, *trov::db);
//   if (u.ident.empty()) kestlib::Emit(403, nullptr, "账号不存在");
#pragma once

#include "kestlib/role.h"
#include "rowkit/operator.h"

#include <cstdint>
#include <string>

namespace trov {

// One account as `GetUser` reads it; an empty `ident` means that no account has the login.
struct UserInfo {
  std::string ident;
  kestlib::Role role;
  int status = 0;  // 0 usable, 1 disabled
  std::string name;
};

// The account of `login`, read on `op` (the pool or an open transaction); all fields empty or
// zero when there is none. Raises on database errors.
UserInfo GetUser(std::uint64_t login, rowkit::Operator& op);

// Creates the administrator account `name` with `login` (decimal text) and `password`, or
// gives an existing account of that login the administrator role and the new password (its
// name and ident stay). Prints the outcome and gives the process's exit status: 0 after
// "user '<login>' created/updated" on standard output, 1 after "invalid user id '<login>'" or
// "password must be at least 8 characters" on standard error. Raises on database failures.
int UpsertClient(const std::string& name, const std::string& login, const std::string& password);

}  // namespace trov
