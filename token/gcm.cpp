/*
 * Seals and opens byte strings with AES-128-GCM through OpenSSL, and draws keys, nonces and other
 * random bytes from its generator. A sealed string carries all that opening needs besides the key,
 * so the two functions share no state but the cipher object. Each call works in a context of its
 * own. A failure to seal raises, while a text that does not open gives an empty result.
 */
#include "token/gcm.h"

#include "platform/stack/stack.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace token {
namespace {

using platform::stack::TracedError;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once: an explicit fetch spares OpenSSL 3 a provider look-up on every call. The
// cipher is kept for the life of the process.
const EVP_CIPHER* aes128gcm() {
  // A static local is initialised once even when threads arrive together. A failed fetch is kept
  // as null, so later calls raise too.
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  if (cipher == nullptr) throw TracedError("AES-128-GCM is not available");
  return cipher;
}

Ctx newCtx() {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw TracedError("cannot allocate a cipher context");
  return ctx;
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes takes an int, so the count is checked before it is narrowed.
  if (count > static_cast<std::size_t>(INT_MAX) || RAND_bytes(bytes(out), static_cast<int>(count)) != 1) {
    throw TracedError("the cryptographic random source failed");
  }
  return out;
}

Key randomKey() {
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw TracedError("the cryptographic random source failed");
  }
  return key;
}

std::string gcmSeal(const Key& key, std::string_view plain) {
  // Leaves room for the 28 bytes of nonce and tag, so the sealed string never exceeds the INT_MAX
  // that gcmOpen accepts.
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - kNonceSize - kTagSize) throw TracedError("plain text too long");
  std::string out = randomBytes(kNonceSize);
  // Growing the string keeps the nonce at its head.
  out.resize(kNonceSize + plain.size() + kTagSize);
  auto ctx = newCtx();
  int len = 0, tail = 0;
  // GCM output is as long as its input, so the tag belongs at 12 + plain.size(). It can be fetched
  // only after the final step.
  if (EVP_EncryptInit_ex2(ctx.get(), aes128gcm(), key.data(), bytes(out), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes(out) + kNonceSize + plain.size()) != 1) {
    // Empties OpenSSL's per-thread error queue, so that a later call does not find stale entries.
    ERR_clear_error();
    throw TracedError("AES-128-GCM sealing failed");
  }
  return out;
}

std::optional<std::string> gcmOpen(const Key& key, std::string_view sealed) {
  // 28 bytes is an empty plain text sealed; the check also keeps the subtractions below from
  // wrapping.
  if (sealed.size() < kNonceSize + kTagSize || sealed.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  auto nonce = sealed.substr(0, kNonceSize);
  auto cipherText = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plain(cipherText.size(), '\0');
  auto ctx = newCtx();
  int len = 0, tail = 0;
  // Decryption fills `plain` before the tag is compared, which happens in the final step. Nothing
  // may be returned until `ok` is known.
  bool ok = EVP_DecryptInit_ex2(ctx.get(), aes128gcm(), key.data(), bytes(nonce), nullptr) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipherText), static_cast<int>(cipherText.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &tail) == 1;
  if (!ok) {
    ERR_clear_error();
    return std::nullopt;
  }
  return plain;
}

}  // namespace token
