// DES in CBC mode, decryption only: what a peer that still encrypts its answers with DES needs.
// OpenSSL 3 keeps DES in its legacy provider, which this module loads into a library context of
// its own, so that the rest of the process keeps only the default algorithms.
//
//   std::string plain = platform::crypto::desCbcDecrypt(key, iv, cipherText);   // padding kept
#pragma once

#include <string>
#include <string_view>

namespace platform::crypto {

// The DES-CBC decryption of `data` under the 8-byte `key` and `iv`, every block of it, padding
// bytes included (the caller removes them by its own rule). Raises platform::stack::TracedError
// when `key` or `iv` is not 8 bytes, when `data` is empty or not a whole number of 8-byte blocks,
// and when the library fails (the legacy provider missing among them).
std::string desCbcDecrypt(std::string_view key, std::string_view iv, std::string_view data);

}  // namespace platform::crypto
