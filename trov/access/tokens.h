// Sessions and access tokens: a session is a row of `tokens` (who, through which app, until
// when); its token seals the session id with the role bits it was opened with. Every protected
// request checks its token here.
//
//   auto [token, expiry] = trov::genToken(user.role, login, user.name, app);
//   auto [caller, name] = trov::chkToken(t);   // raises a 401 reply when refused
#pragma once

#include "kestlib/named_locks.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"
#include "memcache/cache.h"
#include "rowkit/operator.h"
#include "rowkit/trans.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov {

// Bits 0-39 of a token id hold the session id, bits 40-63 the role bits; in a caller value
// bits 0-39 hold the login instead.
inline constexpr std::uint64_t kSessionBits = (std::uint64_t{1} << 40) - 1;

// The login of the system token, whose renewal reads no account.
inline constexpr std::uint64_t kSystemLogin = 3333333333;

// How long a session lives from its opening or renewal.
inline constexpr std::chrono::seconds kSessionLife{30 * 24 * 3600};

// One session as `sessionCache` keeps it; `uid` 0 marks a session known not to exist.
struct tokInfo {
  std::uint64_t uid = 0;  // the login
  std::string usr;        // the name
  std::int64_t exp = 0;   // end of validity, Unix seconds
};

// What `initSessions` may be given; tests set a clock of their own for the cache's expiry and
// a fixed seed for the session ids.
struct SessionSetup {
  memcache::Cache::Clock cacheClock;   // empty: the system clock
  std::optional<std::uint64_t> seed;   // empty: the clock at the call
};

// Creates `sessionCache` and seeds the session-id generator; called once at program start,
// before anything else here (tests may call it again).
void initSessions(const SessionSetup& setup = {});

// The cache of sessions by session id in decimal, entries kept 5 s, misses included.
memcache::Cache& sessionCache();

// The app names a session may be opened for: "", "kestx", "mfg", "orbitdesk", "orbitcrew".
// "*" is accepted as well and opens a session that leaves the other sessions of its login alive.
const std::set<std::string, std::less<>>& clientApps();

// Raises "unknown app '<app>'" unless a session may be opened for `app` (`clientApps` or "*").
void requireApp(const std::string& app);

// Raised by an open of a session whose account is disabled (a status other than 0) as the open
// finds it: nothing is written. Its reply is {403, null, "用户无授权"}; a route that answers a
// disabled account otherwise catches it and answers so.
class AccountDisabled : public kestlib::HttpReply {
 public:
  AccountDisabled();
};

// Opens a session of `login` (its low 40 bits) named `name` (its first 16 characters) for `app`, ends the other live
// sessions of that login and app unless `app` is "*", and gives the token carrying the role
// bits of `role` with its expiry, 30 days from now. The transaction that inserts the session
// first reads the account's status under a shared lock of its `client` row: a disabled account
// raises `AccountDisabled`, and a change of the status waits for the open's commit, so that
// the change's `endSessions` ends the new session too (a login without account, and the
// system login, are opened without the check). Opens of one login (this, `SessionOpening` and
// `updToken`) take turns in the process, and opens of different logins lock no gap that
// another one inserts into, so opens at once never deadlock with each other. Raises "unknown
// app '<app>'" before anything is written, and on database failures (nothing is committed
// then). The caller holds no database connection: the holder of the turn it waits for may be
// waiting for one.
std::pair<std::string, std::chrono::sys_seconds> genToken(kestlib::Role role, std::uint64_t login,
                                                          const std::string& name, const std::string& app);

// A session opened inside a transaction of the caller, for a write that commits together with
// the session it answers with (a registration). Made before the transaction opens, it holds the
// turn of its login among the opens until it goes.
//
//   trov::SessionOpening session(kestlib::RoleCustomer, login, app);
//   rowkit::RunTx(*trov::db, [&](rowkit::Tx& tx) { ...; session.open(tx, name); });
//   auto [token, expiry] = session.issue();
class SessionOpening {
 public:
  // Raises "unknown app '<app>'" before it waits for the turn.
  SessionOpening(kestlib::Role role, std::uint64_t login, std::string app);

  // Opens the session named `name` on `tx` as `genToken` does in its transaction, the locked
  // check of the account included (raising `AccountDisabled`). Called by every attempt of the
  // transaction: the last one counts.
  void open(rowkit::Tx& tx, const std::string& name);

  // Once the transaction of the last `open` has committed: caches the session and gives its
  // token with its expiry.
  std::pair<std::string, std::chrono::sys_seconds> issue();

 private:
  std::uint64_t roles_;
  std::uint64_t account_;  // the login as the account's row holds it
  std::uint64_t login_;    // as the session's row holds it
  std::string app_;
  std::chrono::sys_seconds expiry_;
  kestlib::NamedLocks::Held turn_;
  std::uint64_t id_ = 0;
  std::string name_;
};

// The caller value (the token's role bits with the session's login) and the session's name.
// Raises a 401 reply: data "0" with "corrupted token", "revoked token", "expired token" or
// "session not found"; data the end of validity as decimal text with "token expired" for a
// session ended early.
std::pair<std::uint64_t, std::string> chkToken(std::string_view token);

// Replaces the live session of `token` by a new one of the same app, login and name, ending
// the other live sessions of that login and app (also for "*"), and gives the new token with
// its expiry. The account is read again, under a shared lock of its row as `genToken` reads it:
// a missing or disabled one gets a 401 reply with data "0" and "无效的访问令牌" and `token` is
// revoked; role bits the account no longer holds are dropped (the customer bit 46 of the token
// stays). A session of the system login gets `refuseSystemToken`'s reply and stays as it is. Otherwise refuses like
// `chkToken` with a 401 reply. Takes its turn among the opens of the session's login as `genToken` does.
std::pair<std::string, std::chrono::sys_seconds> updToken(std::string_view token);

// Refuses `token` as "revoked token" from now on and ends its session row, so that the refusal
// outlasts a restart of the service. Raises on a corrupted token and on database failures.
void revokeSession(std::string_view token);

// Ends the session of a valid `token` at once (row and cache entry); a session of the system
// login gets `refuseSystemToken`'s reply and stays. An invalid token, or a failure, changes
// nothing visible to the caller.
void delToken(std::string_view token);

// Raises {403, null, "系统令牌不能用于此操作"}: the reply of the routes that would end, renew or
// change the system login's session, which only the system token's own renewal ends (every
// scheduler holds that token).
[[noreturn]] void refuseSystemToken();

// Whether `token` verifies and its session row is live now, read from the database rather than
// the session cache (which may still hold a session ended or deleted underneath). Raises on
// database failures.
bool sessionLive(std::string_view token);

// Ends every live session of `login` on `op` (an open transaction) and gives their ids; once
// that transaction has committed, `forgetSessions` takes them out of the session cache, so that
// their tokens are refused at once rather than when the cache entries expire. A change that
// disables the account runs `endSessions` after its write of the account's row: an open that
// committed first is ended with the others. `forgetSessions` waits for the turn of `login`
// among the opens, so that such an open has cached its session before the entry is removed.
std::vector<std::uint64_t> endSessions(rowkit::Operator& op, std::uint64_t login);
void forgetSessions(std::uint64_t login, const std::vector<std::uint64_t>& ids);

}  // namespace trov
