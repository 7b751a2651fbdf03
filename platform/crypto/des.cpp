/*
 * Decrypts DES-CBC through OpenSSL and leaves the padding in the result. desCbcDecrypt() checks
 * the sizes first, then takes the cipher from desCbc(), which sets up the private library context
 * on first use and shares it with later calls. Each decryption has a cipher context of its own,
 * freed on return or throw.
 */
#include "platform/crypto/des.h"

#include "platform/crypto/internal/evp.h"
#include "platform/stack/stack.h"

#include <openssl/provider.h>

#include <memory>

namespace platform::crypto {
namespace {

constexpr std::size_t kBlock = 8;

// The library context with the legacy provider, and DES-CBC fetched from it, made once.
struct Legacy {
  OSSL_LIB_CTX* context = nullptr;
  EVP_CIPHER* cipher = nullptr;

  Legacy() {
    context = OSSL_LIB_CTX_new();
    // A failed step leaves `cipher` null. The attempt is made once, so desCbc() then reports the
    // failure on each later call too.
    if (context == nullptr) return;
    if (OSSL_PROVIDER_load(context, "legacy") == nullptr) return;
    cipher = EVP_CIPHER_fetch(context, "DES-CBC", nullptr);
  }
};

const EVP_CIPHER* desCbc() {
  static const Legacy legacy;  // never freed: it serves until the process ends
  if (legacy.cipher == nullptr) internal::fail("DES-CBC is not available (OpenSSL's legacy provider)");
  return legacy.cipher;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string desCbcDecrypt(std::string_view key, std::string_view iv, std::string_view data) {
  if (key.size() != kBlock || iv.size() != kBlock) {
    throw platform::stack::TracedError("crypto: DES-CBC needs an 8-byte key and initialisation vector");
  }
  // Empty input needs its own test, since 0 % 8 is 0.
  if (data.empty() || data.size() % kBlock != 0) {
    throw platform::stack::TracedError("crypto: DES-CBC input is not a whole number of 8-byte blocks");
  }
  const EVP_CIPHER* cipher = desCbc();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()),
                                  reinterpret_cast<const unsigned char*>(iv.data()), nullptr) != 1) {
    internal::fail("cannot start DES-CBC");
  }
  // With padding on, the final call would check the last block's padding and strip it. Off, the
  // output is as long as the input, so a buffer of data.size() is enough.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size(), '\0');
  int n = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    internal::fail("DES-CBC decryption failed");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace platform::crypto
