#include "trov/access/bcrypt.h"

#include "kestlib/rand.h"
#include "platform/stack/stack.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace trov {

std::string bcryptHash(std::string_view password, int cost) {
  // crypt_r reads a C string: a password with a NUL byte would be hashed cut short.
  if (password.find('\0') != std::string_view::npos) {
    throw platform::stack::TracedError("bcrypt: the password holds a NUL byte");
  }
  std::string salt = kestlib::uuid(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt.data(), static_cast<int>(salt.size()), setting,
                        sizeof setting)) {
    throw platform::stack::TracedError(std::string("bcrypt: crypt_gensalt_rn: ") + std::strerror(errno));
  }
  // The work area is about 32 KiB: too large for a thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* hash = crypt_r(phrase.c_str(), setting, data.get());
  if (!hash || hash[0] == '*') throw platform::stack::TracedError(std::string("bcrypt: crypt_r: ") + std::strerror(errno));
  return hash;
}

}  // namespace trov
