// What the logins, registration and the account views share: the one-time-code cache
// `codeCache` with the check of a code, avatars as data URIs with the placeholder picture, and
// the app a login's session is opened for.
//
//   if (trov::invalidOTP(login, user.role, otp)) kestlib::Emit(403, nullptr, "OTP验证码错误");
//   std::string avatar = stored ? trov::encodeAvatar(*stored) : trov::defaultAvatarURI();
#pragma once

#include "kestlib/role.h"
#include "memcache/cache.h"
#include "restle/result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace trov {

// How long one-time codes, send marks and WeChat handles wait in `codeCache`.
inline constexpr std::chrono::seconds kCodeLife{300};

// Wrong codes after which a number's pending code is dropped: the number must ask for a new one.
inline constexpr int kCodeMisses = 10;

// What `initAccounts` may be given; tests set a clock of their own for the cache's expiry.
struct AccountSetup {
  memcache::Cache::Clock cacheClock;  // empty: the system clock
};

// Creates `codeCache` and computes `defaultAvatarURI`; called once at program start, before
// anything else here (tests may call it again).
void initAccounts(const AccountSetup& setup = {});

// The cache of one-time codes ("sms_code:" and the number in decimal: the code as text), send
// marks (the number in decimal: Unix milliseconds of the send) and WeChat handles ("openid:"
// and 8 hexadecimal digits: the openid); each entry lives `kCodeLife`.
memcache::Cache& codeCache();

// Files `code` as the pending one-time code of `login` for `kCodeLife`, replacing an earlier one
// and its count of wrong codes.
void putOTP(std::uint64_t login, const std::string& code);

// True when `code` does NOT prove `login`. It proves it when `role` holds 研发人员 (bit 43),
// `dev_auth` is set and `code` equals it byte for byte, or when `code` and the pending code of
// `login` read as the same decimal integer (optional sign, 64 bits: "+12345" matches "012345").
// A pending code stays valid after use; the `kCodeMisses`th wrong code for it drops it.
bool invalidOTP(std::uint64_t login, kestlib::Role role, std::string_view code);

// `image` as a data URI ("data:image/png;base64,..." or "data:image/jpeg;base64,...") when its
// first bytes are those of a PNG or a JPEG, else the empty text.
std::string encodeAvatar(std::string_view image);

// The placeholder picture of accounts without avatar: a 160 × 160 RGBA PNG.
std::string_view defaultAvatar();

// `encodeAvatar` of `defaultAvatar`, computed by `initAccounts`.
const std::string& defaultAvatarURI();

// The name of an account made for the number `number` (decimal text): "手机用户" and its last
// four characters, or the whole text when it is shorter.
std::string defaultName(const std::string& number);

// The largest avatar picture: what the `avatar` column holds.
inline constexpr std::size_t kAvatarLimit = 65535;

// The bytes that a GET of `url` answers, whatever its status (possibly none). Only http and
// https, at most 10 redirects, 60 s in all, a connection of its own; every destination of every
// hop must be a public address (loopback too when `avatar_allow_loopback` is set). Raises on
// any failure, a refused destination and an answer over `kAvatarLimit` bytes.
std::string getAvatar(const std::string& url);

// The app of a login's session: the first `app` of `args` (empty when none), but "*" for a
// login listed in `demo_users`.
std::string getApp(const restle::Result& args, std::uint64_t login);

}  // namespace trov
