#include "token/token.h"

#include <atomic>
#include <mutex>

namespace token {
namespace {

// Created once and never destroyed: request threads and background tasks may use it until the
// very end of the process, after static destructors have begun.
std::atomic<Issuer*> processIssuer{nullptr};

Issuer& issuer() {
  Issuer* p = processIssuer.load(std::memory_order_acquire);
  if (p == nullptr) throw platform::stack::TracedError("token module used before token::Start()");
  return *p;
}

}  // namespace

void Start() {
  static std::once_flag once;
  std::call_once(once, [] { processIssuer.store(new Issuer(), std::memory_order_release); });
}

void Init(std::string_view seed) { issuer().Init(seed); }

std::string New(std::uint64_t id, std::chrono::system_clock::time_point expiry) { return issuer().New(id, expiry); }

Contents Inspect(std::string_view token) { return issuer().Inspect(token); }

std::uint64_t Verify(std::string_view token) { return issuer().Verify(token); }

void Revoke(std::string_view token) { issuer().Revoke(token); }

void RevokeAll() { issuer().RevokeAll(); }

}  // namespace token
