// Random bytes from the operating system, the 32-digit identities of accounts and schedulers,
// and a small deterministic generator for derivations that must repeat from a seed.
//
//   std::string ident = kestlib::createIdent(255);      // "ff" followed by 30 random digits
//   auto gen = kestlib::NewPRNG(seed); gen.Read(buffer); // the same bytes for the same seed
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestlib {

// `n` bytes from the operating system's cryptographic random source; raises a
// platform::stack::TracedError when the source fails.
std::string uuid(std::size_t n);

// A new identity: 32 lowercase hexadecimal digits of 16 bytes whose first byte is `kind`
// (255 for user accounts, the factory slot for schedulers) and the rest random.
std::string createIdent(std::uint8_t kind);

// A linear congruential generator whose whole state is one 64-bit integer. Not for secrets:
// it exists so that a derivation gives the same bytes for the same seed. Owned by one caller.
class prng {
 public:
  explicit prng(std::uint64_t seed) : state_(seed) {}

  // Advances the state and returns a value in [0, 1): the state modulo 2^31, divided by 2^31.
  double Next();

  // Fills `buffer`, one Next() per byte (its value times 256, truncated), and returns its size.
  std::size_t Read(std::span<std::uint8_t> buffer);

 private:
  std::uint64_t state_;
};

// A generator whose state is `seed` itself.
prng NewPRNG(std::uint64_t seed);

}  // namespace kestlib
