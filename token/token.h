// The process-wide access tokens: one key, one revoked set, one sweeper. `Start` creates them
// at program start, before any other use; the configuration later installs its key by `Init`.
//
//   token::Start();
//   std::string t = token::New(roleBits | sessionId, expiry);
//   std::uint64_t id = token::Verify(t);   // raises token::TokenError with the client's text
#pragma once

#include "token/error.h"
#include "token/issuer.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace token {

// Creates the process-wide authority with a random key, an empty revoked set and its sweeper;
// later calls do nothing. Every other function here raises a TracedError before it.
void Start();

// Installs the 16 bytes of `seed` as the key; raises "length of seed must be 16 bytes" for any
// other length and keeps the key.
void Init(std::string_view seed);

// The token sealing `id` and `expiry` under the current key (see Issuer::New).
std::string New(std::uint64_t id, std::chrono::system_clock::time_point expiry);

// The id and expiry of `token`, the clock not looked at; raises TokenError "corrupted token"
// or "revoked token".
Contents Inspect(std::string_view token);

// The id of an acceptable `token`; raises TokenError "corrupted token", "revoked token" or
// "expired token".
std::uint64_t Verify(std::string_view token);

// Refuses `token` until its own expiry; returns once the sweeper has been woken.
void Revoke(std::string_view token);

// A new random key and an empty revoked set: every earlier token becomes "corrupted token".
void RevokeAll();

}  // namespace token
