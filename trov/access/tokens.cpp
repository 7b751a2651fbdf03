#include "trov/access/tokens.h"

#include "kestlib/named_locks.h"
#include "kestlib/reply.h"
#include "logra/catch.h"
#include "platform/stack/stack.h"
#include "rowkit/errors.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"
#include "rowkit/trans.h"
#include "token/token.h"
#include "trov/store.h"

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <random>

namespace trov {
namespace {

constexpr std::chrono::seconds kCacheTtl{5};
constexpr std::size_t kNameChars = 16;  // the width of tokens.name; account names hold 32
constexpr std::uint64_t kRoleBits = ~kSessionBits;

// Made at program start and never destroyed, like the tasks that use it.
memcache::Cache* cache = nullptr;

// Session ids: uniform over 40 bits from a generator seeded once; shared by request threads.
struct SessionIds {
  std::mutex mutex;
  std::mt19937_64 engine;
  std::uniform_int_distribution<std::uint64_t> range{0, kSessionBits};

  std::uint64_t next() {
    std::lock_guard lock(mutex);
    return range(engine);
  }
};
SessionIds sessionIds;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void refuse(std::string data, std::string mesg) {
  kestlib::Emit(401, boost::json::string(data), std::move(mesg));
}

// The id of an acceptable token, else the 401 reply with the token module's text.
std::uint64_t verified(std::string_view token) {
  try {
    return token::Verify(token);
  } catch (const token::TokenError& e) {
    refuse("0", e.what());
  }
}

// `name` cut to the characters a session row holds, so that a long account name does not make
// every login of its account fail.
std::string sessionName(const std::string& name) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    bool starts = (static_cast<unsigned char>(name[i]) & 0xC0) != 0x80;
    if (starts && chars++ == kNameChars) return name.substr(0, i);
  }
  return name;
}

// Opens of one login take turns, from before their transaction to its end, so that each one
// sees and ends the sessions that the one before it committed. A turn is never taken while a
// connection is held: the holder may be waiting for one.
kestlib::NamedLocks& loginTurns() {
  static auto* turns = new kestlib::NamedLocks();
  return *turns;
}

kestlib::NamedLocks::Held loginTurn(std::uint64_t login) { return loginTurns().lock({std::to_string(login)}); }

// Opens a session of `login` for `app` valid until `valid` under a fresh id, drawing again while
// the id is taken, and gives the id; the caller holds the login's turn. When `endOthers`, the
// live sessions of that login and app end first. They are found by a plain read and ended by
// their ids: ending them through the `login` index would lock the index's gap where the new
// row goes, which every open of a login without live rows, and of its neighbours, shares, and
// two opens that each hold that gap deadlock on each other's insert.
std::uint64_t openSession(rowkit::Tx& tx, const std::string& app, std::uint64_t login, const std::string& name,
                          std::int64_t valid, bool endOthers) {
  if (endOthers) {
    std::int64_t now = unixNow();
    rowkit::Rows live = tx.Query("SELECT id FROM tokens WHERE login=? AND app=? AND valid>?", login, app, now);
    if (!live.Data().empty()) {
      std::vector<rowkit::Value> args{now};
      for (const auto& row : live.Data()) args.emplace_back(std::stoull(row.at(0).value_or("0")));
      args.emplace_back(now);
      tx.Exec("UPDATE tokens SET valid=? WHERE id IN (" + rowkit::placeholderList(live.Data().size()) + ") AND valid>?",
              args);
    }
  }
  for (;;) {
    std::uint64_t id = sessionIds.next();
    try {
      tx.Exec("INSERT INTO tokens (id,app,login,name,valid) VALUES (?,?,?,?,?)", id, app, login, name, valid);
      return id;
    } catch (const rowkit::DbError& e) {
      if (e.number() != rowkit::ErDupEntry) throw;
    }
  }
}

void remember(memcache::Cache& sessions, std::uint64_t id, tokInfo info) {
  sessions.Set(std::to_string(id), std::move(info), kCacheTtl);
}

// The status and roles of the account of `login` as they are committed, read under a shared
// lock of its row that `tx` holds to its end: a change of the row waits for `tx`, and this read
// waits for a change under way. Empty when no account has the login.
struct LockedAccount {
  std::int64_t status = 0;
  std::uint64_t role = 0;
};
std::optional<LockedAccount> lockedAccount(rowkit::Tx& tx, std::uint64_t login) {
  LockedAccount account;
  if (!rowkit::Scan(tx.QueryRow("SELECT status,role FROM client WHERE login=? LOCK IN SHARE MODE", login),
                    account.status, account.role)) {
    return std::nullopt;
  }
  return account;
}

// `app` once `requireApp` accepted it.
std::string knownApp(std::string app) {
  requireApp(app);
  return app;
}

std::chrono::sys_seconds expiryFromNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + kSessionLife;
}

}  // namespace

void initSessions(const SessionSetup& setup) {
  delete cache;  // a second call, by tests only
  cache = new memcache::Cache(memcache::Option{}, setup.cacheClock);
  std::uint64_t seed = setup.seed ? *setup.seed
                                  : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::lock_guard lock(sessionIds.mutex);
  sessionIds.engine.seed(seed);
  sessionIds.range.reset();
}

memcache::Cache& sessionCache() {
  if (!cache) throw platform::stack::TracedError("sessions used before initSessions");
  return *cache;
}

const std::set<std::string, std::less<>>& clientApps() {
  static const std::set<std::string, std::less<>> apps{"", "kestx", "mfg", "orbitdesk", "orbitcrew"};
  return apps;
}

void requireApp(const std::string& app) {
  if (app != "*" && !clientApps().contains(app)) {
    throw platform::stack::TracedError(fmt::format("unknown app '{}'", app));
  }
}

AccountDisabled::AccountDisabled() : kestlib::HttpReply(403, nullptr, "用户无授权") {}

std::pair<std::string, std::chrono::sys_seconds> genToken(kestlib::Role role, std::uint64_t login,
                                                          const std::string& name, const std::string& app) {
  SessionOpening session(role, login, app);
  rowkit::RunTx(*db, [&](rowkit::Tx& tx) { session.open(tx, name); });
  return session.issue();
}

SessionOpening::SessionOpening(kestlib::Role role, std::uint64_t login, std::string app)
    : roles_(role.bits() & kRoleBits),
      account_(login),
      login_(login & kSessionBits),
      app_(knownApp(std::move(app))),
      expiry_(expiryFromNow()),
      turn_(loginTurn(login_)) {}

void SessionOpening::open(rowkit::Tx& tx, const std::string& name) {
  // Read in the transaction that inserts the session, before it: a disable either commits
  // first and is seen here, or waits for this commit and then ends the session it finds.
  if (account_ != kSystemLogin) {
    std::optional<LockedAccount> account = lockedAccount(tx, account_);
    if (account && account->status != 0) throw AccountDisabled();
  }
  name_ = sessionName(name);
  id_ = openSession(tx, app_, login_, name_, expiry_.time_since_epoch().count(), app_ != "*");
}

std::pair<std::string, std::chrono::sys_seconds> SessionOpening::issue() {
  // Only a committed session is cached and gets a token; cached while the turn is held, so that
  // a disable's `forgetSessions` comes after.
  remember(sessionCache(), id_, tokInfo{login_, name_, expiry_.time_since_epoch().count()});
  return {token::New(roles_ | id_, expiry_), expiry_};
}

std::pair<std::uint64_t, std::string> chkToken(std::string_view token) {
  std::uint64_t id = verified(token);
  std::uint64_t session = id & kSessionBits;
  std::string key = std::to_string(session);
  memcache::Cache& sessions = sessionCache();
  tokInfo info;
  if (std::optional<std::any> hit = sessions.Get(key)) {
    info = std::any_cast<tokInfo>(*hit);
  } else {
    if (!rowkit::Scan(db->QueryRow("SELECT login,name,valid FROM tokens WHERE id=?", session), info.uid, info.usr,
                      info.exp)) {
      info = tokInfo{};
    }
    remember(sessions, session, info);
  }
  if (info.uid == 0) refuse("0", "session not found");
  if (unixNow() >= info.exp) refuse(std::to_string(info.exp), "token expired");
  return {(id & kRoleBits) | (info.uid & kSessionBits), info.usr};
}

std::pair<std::string, std::chrono::sys_seconds> updToken(std::string_view token) {
  std::uint64_t id = verified(token);
  auto expiry = expiryFromNow();
  std::int64_t valid = expiry.time_since_epoch().count();
  memcache::Cache& sessions = sessionCache();

  std::uint64_t roles = id & kRoleBits;
  std::uint64_t login = 0, renewed = 0;
  // A session's login never changes: read here, it names the turn that the transaction runs in.
  if (!rowkit::Scan(db->QueryRow("SELECT login FROM tokens WHERE id=?", id & kSessionBits), login)) {
    refuse("0", "session not found");
  }
  auto turn = loginTurn(login);
  std::string name;
  rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
    std::string app;
    std::int64_t oldValid = 0;
    if (!rowkit::Scan(tx.QueryRow("SELECT app,login,name,valid FROM tokens WHERE id=?", id & kSessionBits), app, login,
                      name, oldValid)) {
      refuse("0", "session not found");
    }
    if (login == kSystemLogin) refuseSystemToken();
    if (unixNow() >= oldValid) refuse(std::to_string(oldValid), "token expired");
    // The token's roles were granted by the account as it was then; a renewal must not carry
    // them past the account's disabling, deletion or loss of a role. Read under lock, as an
    // open reads it: a disable under way is waited for and seen.
    std::optional<LockedAccount> account = lockedAccount(tx, login);
    if (!account || account->status != 0) {
      token::Revoke(token);
      refuse("0", "无效的访问令牌");
    }
    roles = (id & kRoleBits) & (account->role | kestlib::RoleCustomer.bits());
    // The old session ends here too, also for the app "*".
    renewed = openSession(tx, app, login, name, valid, true);
  });
  remember(sessions, renewed, tokInfo{login, name, valid});
  return {token::New(roles | renewed, expiry), expiry};
}

void revokeSession(std::string_view token) {
  std::uint64_t session = token::Inspect(token).id & kSessionBits;
  token::Revoke(token);
  std::int64_t now = unixNow();
  db->Exec("UPDATE tokens SET valid=? WHERE id=? AND valid>?", now, session, now);
  sessionCache().Del(std::to_string(session));
}

void delToken(std::string_view token) {
  std::uint64_t session = 0;
  try {
    session = token::Verify(token) & kSessionBits;
  } catch (const token::TokenError&) {
    return;
  }
  std::optional<std::uint64_t> login;
  logra::Catch(
      [&] {
        std::uint64_t stored = 0;
        login = rowkit::Scan(db->QueryRow("SELECT login FROM tokens WHERE id=?", session), stored) ? stored : 0;
      },
      nullptr, "session", session);
  if (!login) return;  // logged; the session stays
  if (*login == kSystemLogin) refuseSystemToken();
  logra::Catch([&] { db->Exec("DELETE FROM tokens WHERE id=?", session); }, nullptr, "session", session);
  logra::Catch([&] { sessionCache().Del(std::to_string(session)); });
}

void refuseSystemToken() { kestlib::Emit(403, nullptr, "系统令牌不能用于此操作"); }

bool sessionLive(std::string_view token) {
  std::uint64_t id = 0;
  try {
    id = token::Verify(token);
  } catch (const token::TokenError&) {
    return false;
  }
  std::int64_t valid = 0;
  return rowkit::Scan(db->QueryRow("SELECT valid FROM tokens WHERE id=?", id & kSessionBits), valid) &&
         unixNow() < valid;
}

std::vector<std::uint64_t> endSessions(rowkit::Operator& op, std::uint64_t login) {
  std::int64_t now = unixNow();
  std::vector<std::uint64_t> ids;
  rowkit::Rows live = op.Query("SELECT id FROM tokens WHERE login=? AND valid>? FOR UPDATE", login, now);
  for (const auto& row : live.Data()) ids.push_back(std::stoull(row.at(0).value_or("0")));
  op.Exec("UPDATE tokens SET valid=? WHERE login=? AND valid>?", now, login, now);
  return ids;
}

void forgetSessions(std::uint64_t login, const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return;
  memcache::Cache& sessions = sessionCache();
  // An open ended by the change may have committed and not yet cached its session: it caches it
  // before it gives back the turn.
  auto turn = loginTurn(login & kSessionBits);
  for (std::uint64_t id : ids) sessions.Del(std::to_string(id));
}

}  // namespace trov
