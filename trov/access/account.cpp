/*
 * Checks one-time codes held in a process-wide cache and derives the avatar, name and app values
 * that logins use. initAccounts has to run first, since codeCache raises without a cache and the
 * placeholder URI is empty until then. putOTP files a code, invalidOTP compares an entered one
 * with it, and a mismatch goes to countMiss, which drops the code at the limit.
 */
#include "trov/access/account.h"

#include "platform/encoding/base64.h"
#include "platform/encoding/decimal.h"
#include "platform/httpc/client.h"
#include "platform/net/destination.h"
#include "platform/stack/stack.h"
#include "trov/conf.h"

#include <algorithm>
#include <any>
#include <mutex>
#include <optional>

namespace trov::embedded {
extern const unsigned char default_avatar[];
extern const std::size_t default_avatar_size;
}  // namespace trov::embedded

namespace trov {
namespace {

// Made at program start and never destroyed.
memcache::Cache* cache = nullptr;
std::string avatarURI;

// Counting wrong codes is a read and a write of the cache: one at a time.
std::mutex missesMutex;

std::string codeKey(std::uint64_t login) { return "sms_code:" + std::to_string(login); }
std::string missesKey(std::uint64_t login) { return "sms_miss:" + std::to_string(login); }

// One more wrong code for the pending code of `login`; the last one allowed drops it.
void countMiss(memcache::Cache& codes, std::uint64_t login) {
  std::lock_guard lock(missesMutex);
  // With 9 misses stored, this one makes 10 and reaches kCodeMisses, so code and count go
  // together. A missing count, or an entry that is no int, starts again at 1.
  int misses = 1;
  if (auto seen = codes.Get(missesKey(login)); seen && seen->type() == typeid(int)) misses += std::any_cast<int>(*seen);
  if (misses >= kCodeMisses) {
    codes.Del(codeKey(login));
    codes.Del(missesKey(login));
    return;
  }
  codes.Set(missesKey(login), misses, kCodeLife);
}

// substr clips at the end of data, so data shorter than the signature simply compares unequal.
bool startsWith(std::string_view data, std::string_view signature) { return data.substr(0, signature.size()) == signature; }

}  // namespace

void initAccounts(const AccountSetup& setup) {
  delete cache;  // a second call, by tests only
  cache = new memcache::Cache(memcache::Option{}, setup.cacheClock);
  avatarURI = encodeAvatar(defaultAvatar());
}

memcache::Cache& codeCache() {
  if (!cache) throw platform::stack::TracedError("accounts used before initAccounts");
  return *cache;
}

void putOTP(std::uint64_t login, const std::string& code) {
  memcache::Cache& codes = codeCache();
  // Held over both steps, so that no countMiss can write an old count back between the clearing
  // and the new code.
  std::lock_guard lock(missesMutex);
  codes.Del(missesKey(login));
  codes.Set(codeKey(login), code, kCodeLife);
}

bool invalidOTP(std::uint64_t login, kestlib::Role role, std::string_view code) {
  // The empty test keeps an unset DevAuth from matching an empty code. A match returns before the
  // cache is touched and is no miss; a mismatch still gets compared with the pending code.
  if (role.Is(kestlib::RoleDeveloper) && !cfg.DevAuth.empty() && code == cfg.DevAuth) return false;
  memcache::Cache& codes = codeCache();
  std::optional<std::any> pending = codes.Get(codeKey(login));
  // Without a pending code nothing is counted. The type test keeps the any_cast below from
  // throwing.
  if (!pending || pending->type() != typeid(std::string)) return true;
  std::optional<std::int64_t> want = platform::encoding::signedDecimal(std::any_cast<const std::string&>(*pending));
  std::optional<std::int64_t> given = platform::encoding::signedDecimal(code);
  // Both texts must parse: two unreadable ones give empty optionals, which would compare equal.
  if (want && given && *want == *given) return false;
  countMiss(codes, login);
  return true;
}

std::string encodeAvatar(std::string_view image) {
  constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  constexpr std::string_view kJpeg("\xff\xd8\xff", 3);
  if (startsWith(image, kPng)) return "data:image/png;base64," + platform::encoding::base64Encode(image);
  if (startsWith(image, kJpeg)) return "data:image/jpeg;base64," + platform::encoding::base64Encode(image);
  return "";
}

std::string_view defaultAvatar() {
  return {reinterpret_cast<const char*>(embedded::default_avatar), embedded::default_avatar_size};
}

const std::string& defaultAvatarURI() { return avatarURI; }

std::string defaultName(const std::string& number) {
  // "12345678" gives "手机用户5678". The size test also keeps the unsigned subtraction from wrapping
  // for short texts.
  return "手机用户" + (number.size() > 4 ? number.substr(number.size() - 4) : number);
}

std::string getAvatar(const std::string& url) {
  bool loopback = cfg.AvatarAllowLoopback;
  platform::httpc::FetchOptions options{
      .timeout = std::chrono::seconds(60),
      .maxRedirects = 10,
      .replyLimit = kAvatarLimit,
      .allowDestination = [loopback](const boost::asio::ip::address& ip) {
        return platform::net::publicDestination(ip, loopback);
      },
  };
  return platform::httpc::fetch(url, options).body;
}

std::string getApp(const restle::Result& args, std::uint64_t login) {
  const auto& demo = cfg.DemoUsers;
  if (std::find(demo.begin(), demo.end(), login) != demo.end()) return "*";
  return args.String("app");
}

}  // namespace trov
