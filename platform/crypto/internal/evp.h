// What the files of this module share about OpenSSL: the fetched algorithms and the raise of
// a library failure.
#pragma once

#include "platform/crypto/digest.h"

#include <openssl/evp.h>

#include <string>

namespace platform::crypto::internal {

// The algorithm of `hash`, fetched once for the process (an explicit fetch spares OpenSSL 3 a
// provider look-up on every use).
const EVP_MD* digestOf(Hash hash);

// The OpenSSL name of `hash` ("MD5", "SHA256").
const char* nameOf(Hash hash);

// Raises platform::stack::TracedError "crypto: <what>: <OpenSSL's reason>", emptying
// OpenSSL's error queue of this thread.
[[noreturn]] void fail(const std::string& what);

}  // namespace platform::crypto::internal
