// Password hashes in the bcrypt form that the `client` table stores ("$2b$10$" and 53 more
// characters), made and checked with libxcrypt.
//
//   std::string stored = trov::bcryptHash("correct horse");   // cost 10, a fresh random salt
//   if (!trov::bcryptVerify(pass, stored)) kestlib::Emit(403, nullptr, "无效的用户名或密码");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trov {

// The longest password bcrypt reads whole; it ignores the bytes after these.
inline constexpr std::size_t kBcryptMaxPassword = 72;

// The bcrypt hash of `password` at `cost` (4 to 31) with a salt from the cryptographic random
// source. Raises for a password with a NUL byte or longer than `kBcryptMaxPassword` bytes (it
// would be hashed cut short), and when the library refuses.
std::string bcryptHash(std::string_view password, int cost = 10);

// Whether `password` matches `stored`, compared in constant time. Only a bcrypt hash is read:
// "$2a$", "$2b$" or "$2y$", two cost digits, "$" and 53 characters of bcrypt's alphabet. Any
// other stored text, the empty one too, is a mismatch without hashing (the library would take it
// for the setting of an older method, DES crypt among them), and so is a password holding a NUL
// byte. Of a longer password bcrypt reads the first `kBcryptMaxPassword` bytes. Raises only when
// the library fails.
bool bcryptVerify(std::string_view password, std::string_view stored);

}  // namespace trov
