// Bytes from the cryptographic random source, and the comparison of secrets in constant time.
//
//   std::string nonce = platform::crypto::randomBytes(16);
//   if (!platform::crypto::constantTimeEqual(tag, expected)) ...refuse...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::crypto {

// `n` bytes from the cryptographic random source; raises platform::stack::TracedError when
// the source fails.
std::string randomBytes(std::size_t n);

// True when `a` and `b` hold the same bytes. The time taken depends on their lengths only,
// never on where they differ, so secrets and tags can be checked without leaking a prefix.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace platform::crypto
