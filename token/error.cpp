/*
 * Builds the error from its message and the token id kept beside it.
 */
#include "token/error.h"

namespace token {

TokenError::TokenError(const std::string& message, std::uint64_t id)
    : platform::stack::TracedError(message, 1), id_(id) {}

}  // namespace token
