/*
 * Computes MD5 and SHA-256 through OpenSSL, in one call or in pieces. The one-call functions share
 * oneShot(), while Digest keeps an OpenSSL context that is started in the constructor and again by
 * finish(), so it is ready for update() between calls. A Digest that was moved from has no state
 * and must not be used until it is assigned to.
 */
#include "platform/crypto/digest.h"

#include "platform/crypto/internal/evp.h"

namespace platform::crypto {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string oneShot(Hash hash, std::string_view data) {
  // OpenSSL is not told the buffer's size, so digestSize() must match the algorithm digestOf()
  // returns.
  std::string out(digestSize(hash), '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
                 internal::digestOf(hash), nullptr) != 1) {
    internal::fail(std::string(internal::nameOf(hash)) + " digest failed");
  }
  return out;
}

}  // namespace

std::size_t digestSize(Hash hash) { return hash == Hash::MD5 ? 16 : 32; }

std::string md5(std::string_view data) { return oneShot(Hash::MD5, data); }

std::string md5Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // The byte must be unsigned, or values from 0x80 up would give a negative index. 0x9c becomes
  // "9" then "c".
  for (unsigned char byte : md5(data)) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string sha256(std::string_view data) { return oneShot(Hash::SHA256, data); }

struct Digest::State {
  Hash hash;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};

  void start() {
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), internal::digestOf(hash), nullptr) != 1) {
      internal::fail(std::string("cannot start a ") + internal::nameOf(hash) + " digest");
    }
  }
};

Digest::Digest(Hash hash) : state_(std::make_unique<State>(State{hash})) { state_->start(); }
// Defaulted here because destroying the unique_ptr needs State complete, which it is not in the
// header.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) internal::fail("digest update failed");
}

std::string Digest::finish() {
  std::string out(digestSize(state_->hash), '\0');
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size) != 1) {
    internal::fail("digest final failed");
  }
  // The final call ends the context; without a new start the next update() would fail.
  state_->start();
  return out;
}

}  // namespace platform::crypto
