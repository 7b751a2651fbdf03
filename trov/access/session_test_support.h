// Support of the session and housekeeping tests: the service's database on a fresh test
// database, the session cache on a clock the test moves, and the outcome of a token check.
//
//   trov_test::openService();                       // once per test binary
//   trov_test::expireCachedSessions();              // every cached session entry goes
#pragma once

#include "kestlib/reply.h"
#include "rowkit/rows.h"
#include "rowkit/testing/test_db.h"
#include "token/token.h"
#include "trov/store.h"
#include "trov/access/tokens.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace trov_test {

using namespace std::chrono_literals;

// How far the session cache's clock runs ahead of the system clock.
inline std::atomic<std::int64_t> cacheClockAhead{0};

inline std::chrono::system_clock::time_point cacheNow() {
  return std::chrono::system_clock::now() + std::chrono::milliseconds(cacheClockAhead.load());
}

// True once `done` holds, polled until a generous deadline.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Moves the cache's clock past the life of every entry and waits for the cache's removal pass
// to take them out.
inline void expireCachedSessions() {
  cacheClockAhead += 6000;
  ASSERT_TRUE(eventually([] { return trov::sessionCache().size() == 0; })) << "the cache kept its entries";
}

// The service's database on this binary's test database, the token module and the sessions.
inline void openService() {
  auto& base = rowkit::testing::database();
  testing::internal::CaptureStdout();
  trov::InitDB(base.host(), base.pass(), base.name());
  testing::internal::GetCapturedStdout();
  token::Start();
  trov::initSessions({.cacheClock = cacheNow});
}

// How a token check ended: the caller and name, or the refusal's code, data and message.
struct Checked {
  std::uint64_t caller = 0;
  std::string name;
  int code = 0;      // 0 when accepted
  std::string data;  // the refusal's data as JSON text
  std::string mesg;
};

inline Checked outcome(const std::function<std::pair<std::uint64_t, std::string>()>& check) {
  Checked c;
  try {
    std::tie(c.caller, c.name) = check();
  } catch (const kestlib::HttpReply& reply) {
    c.code = reply.Code;
    c.data = boost::json::serialize(reply.Data);
    c.mesg = reply.Mesg;
  }
  return c;
}

inline Checked check(const std::string& token) {
  return outcome([&] { return trov::chkToken(token); });
}

inline std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The session id a token carries.
inline std::uint64_t sessionOf(const std::string& token) { return token::Inspect(token).id & trov::kSessionBits; }

inline std::int64_t countRows(const std::string& query) {
  std::int64_t n = -1;
  rowkit::Scan(trov::db->QueryRow(query), n);
  return n;
}

// True once `done` holds for the number of transactions on this binary's test database that
// wait for a lock, polled until a generous deadline. InnoDB refreshes its view of the
// transactions only when it was not read for 100 ms, so each poll waits longer than that first.
inline bool lockWaitsReach(const std::function<bool(std::int64_t waiting)>& done, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::this_thread::sleep_for(150ms);
    std::int64_t waiting = countRows(
        "SELECT COUNT(*) FROM information_schema.innodb_trx t JOIN information_schema.processlist p "
        "ON p.id=t.trx_mysql_thread_id WHERE t.trx_state='LOCK WAIT' AND p.db=DATABASE()");
    if (done(waiting)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

}  // namespace trov_test
