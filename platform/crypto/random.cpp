#include "platform/crypto/random.h"

#include "platform/stack/stack.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

namespace platform::crypto {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t filled = 0; filled < n;) {
    int piece = n - filled > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n - filled);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + filled), piece) != 1) {
      throw platform::stack::TracedError("crypto: the random source failed");
    }
    filled += static_cast<std::size_t>(piece);
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths of tags and digests are no secret; only the bytes are compared in fixed time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::crypto
