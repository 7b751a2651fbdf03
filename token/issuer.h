// One token authority: a key, the tokens sealed under it and the set of revoked tokens. The
// process-wide authority of token.h is one of these; tests make their own with a clock they
// control.
//
//   token::Issuer issuer;
//   std::string t = issuer.New(id, std::chrono::system_clock::now() + std::chrono::hours(720));
//   std::uint64_t same = issuer.Verify(t);   // raises token::TokenError when refused
#pragma once

#include "token/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace token {

// What a token carries.
struct Contents {
  std::uint64_t id = 0;
  std::chrono::sys_seconds expiry{};
};

class Issuer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A random key from the cryptographic random source, an empty revoked set and its sweeper
  // waiting. `clock` (the system clock when empty) decides expiry.
  explicit Issuer(Clock clock = {});
  ~Issuer();
  Issuer(const Issuer&) = delete;
  Issuer& operator=(const Issuer&) = delete;

  // Makes the 16 bytes of `seed` the key; the revoked set stays. Any other length raises
  // "length of seed must be 16 bytes" and keeps the key.
  void Init(std::string_view seed);

  // The lowercase hexadecimal token sealing `id` and `expiry` (whole Unix seconds, kept in 32
  // bits) under the current key with a fresh random nonce: 64 hexadecimal digits plus two for
  // each byte of `id` up to its highest non-zero one.
  std::string New(std::uint64_t id, std::chrono::system_clock::time_point expiry) const;

  // Opens `token` (hexadecimal digits of either case) without looking at the clock. Raises
  // TokenError "corrupted token" when it cannot be decoded or opened under the current key,
  // "revoked token" when its lowercase text was revoked.
  Contents Inspect(std::string_view token) const;

  // The id of `token` when Inspect accepts it and the clock is not past its expiry; raises
  // Inspect's errors, or TokenError "expired token" carrying the id.
  std::uint64_t Verify(std::string_view token) const;

  // Refuses `token` (its lowercase text, unchecked) from now until it expires, then wakes the
  // sweeper, which drops the entries of tokens that have expired or no longer open. Returns
  // once the sweeper has taken the wake-up.
  void Revoke(std::string_view token);

  // A new random key and an empty revoked set: every earlier token reads as "corrupted token".
  void RevokeAll();

  // Returns once the sweeper has finished every walk it was woken for; tests call it before
  // moving their clock, which a walk still under way would otherwise read.
  void SettleSweeper() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace token
