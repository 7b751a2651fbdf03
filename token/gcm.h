// AES-128-GCM sealing with a fresh random nonce, and the cryptographic random source.
//
//   std::string sealed = token::gcmSeal(key, payload);          // nonce | cipher text | tag
//   std::optional<std::string> payload = token::gcmOpen(key, sealed);
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace token {

using Key = std::array<unsigned char, 16>;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// `count` bytes from the cryptographic random source; raises when the source fails.
std::string randomBytes(std::size_t count);

// A new random key; raises when the random source fails.
Key randomKey();

// The 12-byte nonce drawn for this call, then `plain` encrypted under `key` without additional
// data, then the 16-byte tag. Raises only when the random source or the cipher fails.
std::string gcmSeal(const Key& key, std::string_view plain);

// The plain text of `sealed` (as gcmSeal writes it), or nothing when it is too short or does
// not authenticate under `key`.
std::optional<std::string> gcmOpen(const Key& key, std::string_view sealed);

}  // namespace token
