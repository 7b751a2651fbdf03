// Password hashes in the bcrypt form that the `client` table stores ("$2b$10$" and 53 more
// characters), made with libxcrypt.
//
//   std::string stored = trov::bcryptHash("correct horse");   // cost 10, a fresh random salt
//   rowkit::InsertRow(tx, "client", {{"password", stored}, ...});
#pragma once

#include <string>
#include <string_view>

namespace trov {

// The bcrypt hash of `password` at `cost` (4 to 31) with a salt from the cryptographic random
// source. bcrypt reads at most the first 72 bytes. Raises when the library refuses.
std::string bcryptHash(std::string_view password, int cost = 10);

}  // namespace trov
