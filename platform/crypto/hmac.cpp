/*
 * Computes HMACs through OpenSSL, in one call or in pieces. Both ways use keyed() to set up a
 * context, feed() to add data and value() to finalise it. A finalised context takes no more data,
 * so Hmac works by copying contexts: current() finalises a copy of the running one, and finish()
 * replaces the running one with a copy of the keyed start.
 */
#include "platform/crypto/hmac.h"

#include "platform/crypto/internal/evp.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace platform::crypto {

namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

EVP_MAC* hmacAlgorithm() {
  // Fetched once and shared by later calls; a failed fetch stays null and is reported each time.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) internal::fail("HMAC not available");
  return mac;
}

// A context keyed with `key`, ready for data.
MacCtx keyed(Hash hash, std::string_view key) {
  MacCtx ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
  if (!ctx) internal::fail("cannot create an HMAC context");
  // The length 0 tells OpenSSL to measure the digest name itself. The array has to live until
  // EVP_MAC_init has read it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(internal::nameOf(hash)), 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even with length 0.
  static const unsigned char none = 0;
  const auto* bytes = key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), bytes, key.size(), params) != 1) internal::fail("cannot start an HMAC");
  return ctx;
}

MacCtx copy(EVP_MAC_CTX* ctx) {
  MacCtx dup(EVP_MAC_CTX_dup(ctx));
  if (!dup) internal::fail("cannot copy an HMAC context");
  return dup;
}

void feed(EVP_MAC_CTX* ctx, std::string_view data) {
  if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    internal::fail("HMAC update failed");
  }
}

std::string value(EVP_MAC_CTX* ctx, Hash hash) {
  std::string out(digestSize(hash), '\0');
  std::size_t size = 0;
  // A size other than digestSize() would mean that the context runs another digest than `hash`
  // says.
  if (EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &size, out.size()) != 1 ||
      size != out.size()) {
    internal::fail("HMAC final failed");
  }
  return out;
}

}  // namespace

std::string hmac(Hash hash, std::string_view key, std::string_view data) {
  MacCtx ctx = keyed(hash, key);
  feed(ctx.get(), data);
  return value(ctx.get(), hash);
}

// Keeping a keyed context lets finish() start over without the key being stored here.
struct Hmac::State {
  Hash hash;
  MacCtx start;    // keyed, no data: finish() starts over from a copy of it
  MacCtx running;  // what update() feeds
};

Hmac::Hmac(Hash hash, std::string_view key) {
  MacCtx start = keyed(hash, key);
  MacCtx running = copy(start.get());
  state_ = std::make_unique<State>(State{hash, std::move(start), std::move(running)});
}

Hmac::~Hmac() = default;
Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;

void Hmac::update(std::string_view data) { feed(state_->running.get(), data); }

std::string Hmac::current() const {
  // Finalising ends a context, so the value is read from a copy and the original goes on.
  MacCtx snapshot = copy(state_->running.get());
  return value(snapshot.get(), state_->hash);
}

std::string Hmac::finish() {
  std::string out = value(state_->running.get(), state_->hash);
  // `start` must stay without data, so it is copied rather than moved. The assignment frees the
  // finalised context.
  state_->running = copy(state_->start.get());
  return out;
}

}  // namespace platform::crypto
