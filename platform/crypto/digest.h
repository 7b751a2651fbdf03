// Message digests (MD5, SHA-256) of byte strings, in one call or fed piece by piece. Digests
// are raw bytes; platform/encoding/hex.h writes them as text.
//
//   std::string sum = platform::crypto::sha256(body);            // 32 bytes
//   platform::crypto::Digest d(platform::crypto::Hash::MD5);  d.update(a);  d.update(b);  d.finish();
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform::crypto {

// The digest algorithms the system uses; HMAC (hmac.h) takes the same names.
enum class Hash { MD5, SHA256 };

// The length in bytes of a digest of `hash`: 16 for MD5, 32 for SHA-256.
std::size_t digestSize(Hash hash);

// The 16-byte MD5 digest of `data`.
std::string md5(std::string_view data);

// The MD5 digest of `data` as 32 lowercase hexadecimal digits.
std::string md5Hex(std::string_view data);

// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);

// A digest of data given in pieces: the result equals the one-call digest of the pieces joined.
// Owned by one thread. Failures of the library raise platform::stack::TracedError.
class Digest {
 public:
  explicit Digest(Hash hash);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  // Adds `data` to what the digest covers.
  void update(std::string_view data);

  // The digest of everything added since construction or the last finish(); the digest then
  // starts over, empty.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::crypto
