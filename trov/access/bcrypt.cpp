#include "trov/access/bcrypt.h"

#include "kestlib/rand.h"
#include "platform/crypto/random.h"
#include "platform/stack/stack.h"

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace trov {
namespace {

constexpr std::size_t kHashLength = 60;  // "$2b$10$", 22 characters of salt, 31 of digest

bool bcryptAlphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

bool isBcryptHash(std::string_view s) {
  if (s.size() != kHashLength || s[0] != '$' || s[1] != '2' || s[3] != '$' || s[6] != '$') return false;
  if (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') return false;
  if (s[4] < '0' || s[4] > '9' || s[5] < '0' || s[5] > '9') return false;
  return std::all_of(s.begin() + 7, s.end(), bcryptAlphabet);
}

// crypt_r of `phrase` with `setting`, on a work area too large for a thread's stack (32 KiB).
// Null when the library refused the setting.
std::unique_ptr<crypt_data> cryptWith(const std::string& phrase, const std::string& setting, const char*& out) {
  auto data = std::make_unique<crypt_data>();
  out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  return data;
}

}  // namespace

std::string bcryptHash(std::string_view password, int cost) {
  // crypt_r reads a C string: a password with a NUL byte would be hashed cut short.
  if (password.find('\0') != std::string_view::npos) {
    throw platform::stack::TracedError("bcrypt: the password holds a NUL byte");
  }
  if (password.size() > kBcryptMaxPassword) {
    throw platform::stack::TracedError("bcrypt: the password is longer than 72 bytes");
  }
  std::string salt = kestlib::uuid(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt.data(), static_cast<int>(salt.size()), setting,
                        sizeof setting)) {
    throw platform::stack::TracedError(std::string("bcrypt: crypt_gensalt_rn: ") + std::strerror(errno));
  }
  const char* hash = nullptr;
  auto work = cryptWith(std::string(password), setting, hash);
  if (!hash || hash[0] == '*') throw platform::stack::TracedError(std::string("bcrypt: crypt_r: ") + std::strerror(errno));
  return hash;
}

bool bcryptVerify(std::string_view password, std::string_view stored) {
  if (!isBcryptHash(stored) || password.find('\0') != std::string_view::npos) return false;
  const char* hash = nullptr;
  auto work = cryptWith(std::string(password), std::string(stored), hash);
  if (!hash && errno != EINVAL && errno != ERANGE) {
    throw platform::stack::TracedError(std::string("bcrypt: crypt_r: ") + std::strerror(errno));
  }
  // A cost the library does not take ("$2b$99$...") gives its failure text "*0" or "*1".
  return hash && hash[0] != '*' && platform::crypto::constantTimeEqual(hash, stored);
}

}  // namespace trov
