/*
 * Gives the module its OpenSSL digests and turns the library's failures into exceptions.
 */
#include "platform/crypto/internal/evp.h"

#include "platform/stack/stack.h"

#include <openssl/err.h>

namespace platform::crypto::internal {

const char* nameOf(Hash hash) { return hash == Hash::MD5 ? "MD5" : "SHA256"; }

const EVP_MD* digestOf(Hash hash) {
  // Both digests are fetched on the first call, whichever was asked for. A failed fetch stays
  // null, so later requests for that digest raise too.
  static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = hash == Hash::MD5 ? md5 : sha256;
  if (md == nullptr) fail(std::string("digest ") + nameOf(hash) + " not available");
  return md;
}

void fail(const std::string& what) {
  const char* reason = nullptr;
  // ERR_get_error takes the oldest queued error; it returns 0 when the queue is empty.
  if (unsigned long code = ERR_get_error(); code != 0) reason = ERR_reason_error_string(code);
  std::string text = reason != nullptr ? reason : "unknown error";
  ERR_clear_error();
  throw platform::stack::TracedError("crypto: " + what + ": " + text, 1);
}

}  // namespace platform::crypto::internal
