// The error of a token that cannot be accepted: its text is the one clients see.
//
//   try { auto id = token::Verify(t); } catch (const token::TokenError& e) { reply(401, e.what()); }
#pragma once

#include "platform/stack/stack.h"

#include <cstdint>
#include <string>

namespace token {

// "corrupted token", "revoked token" or "expired token"; `id()` is the token's id for an
// expired token and 0 otherwise.
class TokenError : public platform::stack::TracedError {
 public:
  explicit TokenError(const std::string& message, std::uint64_t id = 0);

  // The id sealed in an expired token; 0 for a token that could not be opened or was revoked.
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
};

}  // namespace token
