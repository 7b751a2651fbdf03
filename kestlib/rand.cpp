/*
 * Builds identities from system random bytes and steps a seeded generator whose output repeats for
 * the same seed.
 */
#include "kestlib/rand.h"

#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"

namespace kestlib {

std::string uuid(std::size_t n) { return platform::crypto::randomBytes(n); }

std::string createIdent(std::uint8_t kind) {
  std::string bytes = uuid(16);
  bytes[0] = static_cast<char>(kind);
  return platform::encoding::hexEncode(bytes);
}

double prng::Next() {
  // Unsigned arithmetic wraps modulo 2^64, which is the generator's definition.
  state_ = state_ * 1103515245u + 12345u;
  return static_cast<double>(state_ & 0x7fffffffu) / 2147483648.0;
}

std::size_t prng::Read(std::span<std::uint8_t> buffer) {
  // Next() stays below 1, so the product stays below 256 and fits a byte: 0.655 gives 167.7,
  // stored as 167.
  for (auto& byte : buffer) byte = static_cast<std::uint8_t>(Next() * 256);
  return buffer.size();
}

prng NewPRNG(std::uint64_t seed) { return prng(seed); }

}  // namespace kestlib
