/*
 * Makes hexadecimal tokens by sealing an expiry and an id, and decides whether a token is
 * accepted. Inspect opens the text first and then looks it up among the revoked ones; Verify adds
 * the clock. The key is the state that callers and the sweeper share, so it is copied under a
 * mutex and used outside it. The revoked set calls back into State to learn which entries it may
 * drop.
 */
#include "token/issuer.h"

#include "platform/encoding/hex.h"
#include "token/gcm.h"
#include "token/revoked.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace token {
namespace {

constexpr std::size_t kExpirySize = 4;
constexpr std::size_t kIdSize = 8;

// Hexadecimal digits open in either case, so one spelling is needed for a token and its revocation
// to meet. Only ASCII letters change, whatever the locale.
std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// Expiry in 4 little-endian bytes, then the id's little-endian bytes up to its highest
// non-zero one.
std::string payload(std::uint64_t id, std::chrono::system_clock::time_point expiry) {
  auto seconds = static_cast<std::uint32_t>(std::chrono::floor<std::chrono::seconds>(expiry).time_since_epoch().count());
  std::string out;
  for (std::size_t i = 0; i < kExpirySize; ++i) out += char(seconds >> (8 * i) & 0xff);
  // Id 0x0a0b0c adds the bytes 0c 0b 0a; id 0 adds none.
  for (; id != 0; id >>= 8) out += char(id & 0xff);
  return out;
}

// `plain` must hold at least the 4 expiry bytes, which State::open checks beforehand. The casts
// through unsigned char keep bytes from 0x80 up from being sign-extended.
Contents readPayload(std::string_view plain) {
  std::uint32_t seconds = 0;
  for (std::size_t i = 0; i < kExpirySize; ++i) seconds |= std::uint32_t(static_cast<unsigned char>(plain[i])) << (8 * i);
  std::uint64_t id = 0;
  // substr stops at the end of the text, so a short id reads as if padded with zeros, and the cap
  // of 8 keeps the shifts below 64.
  auto idBytes = plain.substr(kExpirySize, kIdSize);
  for (std::size_t i = 0; i < idBytes.size(); ++i) id |= std::uint64_t(static_cast<unsigned char>(idBytes[i])) << (8 * i);
  return Contents{id, std::chrono::sys_seconds(std::chrono::seconds(seconds))};
}

}  // namespace

struct Issuer::State {
  explicit State(Clock c)
      : clock(c ? std::move(c) : Clock([] { return std::chrono::system_clock::now(); })),
        key(randomKey()),
        revoked([this](const std::string& text) {
          // True lets the set drop the entry. The comparison must match the one in Verify: at the
          // expiry itself a token is still accepted, so its revocation has to stay.
          auto contents = open(text);
          return !contents || clock() > contents->expiry;
        }) {}

  Clock clock;
  mutable std::mutex keyMutex;
  Key key;
  // Last, so that its sweeper stops before the key and the clock it uses go away.
  RevokedSet revoked;

  // Returns a copy, so no lock is held during encryption.
  Key currentKey() const {
    std::lock_guard lock(keyMutex);
    return key;
  }

  void replaceKey(const Key& next) {
    std::lock_guard lock(keyMutex);
    key = next;
  }

  // The contents of `text` under the current key, revocation not looked at.
  std::optional<Contents> open(std::string_view text) const {
    auto raw = platform::encoding::hexDecode(text);
    if (!raw) return std::nullopt;
    auto plain = gcmOpen(currentKey(), *raw);
    if (!plain || plain->size() < kExpirySize) return std::nullopt;
    return readPayload(*plain);
  }
};

Issuer::Issuer(Clock clock) : state_(std::make_unique<State>(std::move(clock))) {}

Issuer::~Issuer() = default;

void Issuer::Init(std::string_view seed) {
  Key next;
  if (seed.size() != next.size()) throw platform::stack::TracedError("length of seed must be 16 bytes");
  std::ranges::copy(seed, next.begin());
  state_->replaceKey(next);
}

std::string Issuer::New(std::uint64_t id, std::chrono::system_clock::time_point expiry) const {
  return platform::encoding::hexEncode(gcmSeal(state_->currentKey(), payload(id, expiry)));
}

Contents Issuer::Inspect(std::string_view token) const {
  auto contents = state_->open(token);
  // Checked first, so a revoked token that no longer opens reads as corrupted.
  if (!contents) throw TokenError("corrupted token");
  if (state_->revoked.contains(lowerCase(token))) throw TokenError("revoked token");
  return *contents;
}

std::uint64_t Issuer::Verify(std::string_view token) const {
  auto contents = Inspect(token);
  if (state_->clock() > contents.expiry) throw TokenError("expired token", contents.id);
  return contents.id;
}

void Issuer::Revoke(std::string_view token) { state_->revoked.add(lowerCase(token)); }

void Issuer::RevokeAll() {
  // The key goes first: clearing the set first would let revoked tokens pass for a moment under
  // the old key.
  state_->replaceKey(randomKey());
  state_->revoked.clear();
}

void Issuer::SettleSweeper() const { state_->revoked.settle(); }

}  // namespace token
