// HMAC over a named digest (HMAC-MD5, HMAC-SHA256), in one call or fed piece by piece; the
// running value can be read at any point without ending the computation.
//
//   std::string tag = platform::crypto::hmac(platform::crypto::Hash::SHA256, key, text);
//   platform::crypto::Hmac h(platform::crypto::Hash::MD5, key);  h.update(id);  h.current();
#pragma once

#include "platform/crypto/digest.h"

#include <memory>
#include <string>
#include <string_view>

namespace platform::crypto {

// The HMAC of `data` under `key` (any length, empty included) with the digest `hash`: as many
// bytes as that digest has.
std::string hmac(Hash hash, std::string_view key, std::string_view data);

// An HMAC of data given in pieces. Owned by one thread. Failures of the library raise
// platform::stack::TracedError.
class Hmac {
 public:
  Hmac(Hash hash, std::string_view key);
  ~Hmac();
  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;

  // Adds `data` to what the HMAC covers.
  void update(std::string_view data);

  // The HMAC of everything added so far; the computation goes on unchanged, so later updates
  // extend the same message.
  std::string current() const;

  // The HMAC of everything added since construction or the last finish(); the computation then
  // starts over with the same key and an empty message.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::crypto
