/*
 * Runs AES-128-OFB through an OpenSSL cipher context that lives as long as the object. The
 * constructor checks both lengths before it hands the raw pointers to OpenSSL, which reads 16
 * bytes from each without knowing their sizes. After that, apply() overwrites the caller's buffer
 * and moves the context on, so the order of the calls decides which key stream bytes a piece
 * meets.
 */
#include "platform/crypto/ofb.h"

#include "platform/crypto/internal/evp.h"
#include "platform/stack/stack.h"

#include <climits>

namespace platform::crypto {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* aes128ofb() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-OFB", nullptr);
  if (cipher == nullptr) internal::fail("AES-128-OFB not available");
  return cipher;
}

}  // namespace

struct AesOfb::State {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx{EVP_CIPHER_CTX_new()};
};

AesOfb::AesOfb(std::string_view key, std::string_view iv) : state_(std::make_unique<State>()) {
  if (key.size() != 16) throw platform::stack::TracedError("aes: invalid key size " + std::to_string(key.size()));
  if (iv.size() != 16) throw platform::stack::TracedError("aes: invalid IV size " + std::to_string(iv.size()));
  // The encrypting direction serves decryption as well, since OFB only combines the data with the
  // key stream. A context that could not be allocated is caught here too.
  if (!state_->ctx || EVP_EncryptInit_ex2(state_->ctx.get(), aes128ofb(), reinterpret_cast<const unsigned char*>(key.data()),
                                          reinterpret_cast<const unsigned char*>(iv.data()), nullptr) != 1) {
    internal::fail("cannot start AES-128-OFB");
  }
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
AesOfb::~AesOfb() = default;
AesOfb::AesOfb(AesOfb&&) noexcept = default;
AesOfb& AesOfb::operator=(AesOfb&&) noexcept = default;

void AesOfb::apply(std::span<std::uint8_t> data) {
  // OFB keeps its place inside a block between calls, so pieces continue one stream; the
  // library takes at most INT_MAX bytes per call.
  while (!data.empty()) {
    int piece = data.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(data.size());
    int written = 0;
    // Input and output are the same buffer. OFB needs no padding and holds no bytes back, so a
    // call must write as many as it took.
    if (EVP_EncryptUpdate(state_->ctx.get(), data.data(), &written, data.data(), piece) != 1 || written != piece) {
      internal::fail("AES-128-OFB failed");
    }
    data = data.subspan(static_cast<std::size_t>(piece));
  }
}

void AesOfb::apply(std::span<char> data) {
  apply(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
}

}  // namespace platform::crypto
