#include "rowkit/pool.h"

#include "rowkit/internal/core.h"

#include <algorithm>
#include <iterator>

namespace rowkit {
namespace internal {
namespace {

// The pools of the calling thread's open transactions, one entry per transaction.
thread_local std::vector<const PoolCore*> openTx;

}  // namespace

void noteOpened(const PoolCore* pool) { openTx.push_back(pool); }

void noteClosed(const PoolCore* pool) {
  auto found = std::find(openTx.rbegin(), openTx.rend(), pool);
  if (found != openTx.rend()) openTx.erase(std::next(found).base());
}

int openHere() { return static_cast<int>(openTx.size()); }

bool holdsTransactionOf(const PoolCore* pool) { return std::find(openTx.begin(), openTx.end(), pool) != openTx.end(); }

PoolCore::PoolCore(ConnParams p) : params(std::move(p)) {
  cleaner_ = std::jthread([this](std::stop_token stop) { cleanLoop(stop); });
}

PoolCore::~PoolCore() {
  cleaner_.request_stop();
  cleaner_.join();
}

bool PoolCore::tooOld(const Conn& conn, Conn::Clock::time_point now) const {
  return maxLifetime.count() > 0 && now - conn.openedAt >= maxLifetime;
}

void PoolCore::pruneLocked(std::vector<std::unique_ptr<Conn>>& out) {
  auto now = Conn::Clock::now();
  std::erase_if(idle, [&](std::unique_ptr<Conn>& conn) {
    bool idledTooLong = maxIdleTime.count() > 0 && now - conn->idleSince >= maxIdleTime;
    if (!idledTooLong && !tooOld(*conn, now)) return false;
    out.push_back(std::move(conn));
    --open;
    return true;
  });
  if (!out.empty()) serveWaitersLocked(out);
}

void PoolCore::serveWaitersLocked(std::vector<std::unique_ptr<Conn>>& dead) {
  while (!waiters.empty()) {
    Waiter* next = waiters.front();
    if (!idle.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle.back());
      idle.pop_back();
      if (!conn->stillOpen()) {
        dead.push_back(std::move(conn));
        --open;
        continue;
      }
      next->conn = std::move(conn);
    } else if (open < maxOpen) {
      ++open;
      next->mayOpen = true;
    } else {
      return;
    }
    // Notified under the lock: the waiter lives on its own stack and may leave once it sees
    // what it was given.
    waiters.pop_front();
    next->served.notify_one();
  }
}

void PoolCore::reportNestedUse() {
  Pool::NestedUseHandler handler;
  {
    std::lock_guard lock(mu);
    handler = nestedUse;
  }
  if (!handler) return;
  handler(platform::stack::TracedError(std::string(kNestedUse)));
}

std::unique_ptr<Conn> PoolCore::openCounted(bool& reused) {
  try {
    reused = false;
    return Conn::open(params);
  } catch (...) {
    std::vector<std::unique_ptr<Conn>> dead;  // closed after the lock is released
    std::lock_guard lock(mu);
    --open;
    serveWaitersLocked(dead);
    throw;
  }
}

std::unique_ptr<Conn> PoolCore::acquire(bool& reused) {
  // Such a thread would wait while it holds a connection that others may be waiting for.
  const bool nested = holdsTransactionOf(this);
  if (nested) reportNestedUse();
  std::vector<std::unique_ptr<Conn>> dead;  // closed after the lock is released
  std::unique_lock lock(mu);
  pruneLocked(dead);
  // Only when nobody waits ahead of the caller may it take what is free.
  if (waiters.empty() || nested) {
    while (!idle.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle.back());
      idle.pop_back();
      if (conn->stillOpen()) {
        reused = true;
        return conn;
      }
      dead.push_back(std::move(conn));
      --open;
    }
    if (open < maxOpen || nested) {
      ++open;
      lock.unlock();
      return openCounted(reused);
    }
  }
  Waiter me;
  waiters.push_back(&me);
  ++waitCount;
  me.served.wait(lock, [&] { return me.conn || me.mayOpen; });
  lock.unlock();
  if (me.conn) {
    if (me.conn->stillOpen()) {
      reused = true;
      return std::move(me.conn);
    }
    // Closed since it was released: a new connection takes its place in `open`.
    dead.push_back(std::move(me.conn));
  }
  return openCounted(reused);
}

void PoolCore::release(std::unique_ptr<Conn> conn) {
  std::vector<std::unique_ptr<Conn>> drop;  // closed after the lock is released
  std::lock_guard lock(mu);
  auto now = Conn::Clock::now();
  if (conn->broken() || tooOld(*conn, now) || open > maxOpen) {
    drop.push_back(std::move(conn));
    --open;
  } else if (!waiters.empty()) {
    // Straight to the first waiter, so that a caller arriving now cannot take it first.
    Waiter* next = waiters.front();
    waiters.pop_front();
    next->conn = std::move(conn);
    next->served.notify_one();
  } else if (static_cast<int>(idle.size()) >= maxIdle) {
    drop.push_back(std::move(conn));
    --open;
  } else {
    conn->idleSince = now;
    idle.push_back(std::move(conn));
  }
  serveWaitersLocked(drop);
}

void PoolCore::trimIdleLocked(std::vector<std::unique_ptr<Conn>>& out) {
  const auto keep = static_cast<std::size_t>(std::max(maxIdle, 0));
  if (idle.size() <= keep) return;
  const auto excess = static_cast<std::ptrdiff_t>(idle.size() - keep);
  std::move(idle.begin(), idle.begin() + excess, std::back_inserter(out));
  idle.erase(idle.begin(), idle.begin() + excess);
  open -= static_cast<int>(excess);
  serveWaitersLocked(out);
}

PoolStats PoolCore::stats() const {
  std::lock_guard lock(mu);
  return PoolStats{.open = open, .idle = static_cast<int>(idle.size()), .waitCount = waitCount};
}

void PoolCore::cleanLoop(std::stop_token stop) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    tick.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    std::vector<std::unique_ptr<Conn>> dead;
    pruneLocked(dead);
    lock.unlock();
    dead.clear();
    lock.lock();
  }
}

}  // namespace internal

Pool::Pool(ConnParams params) : core_(std::make_shared<internal::PoolCore>(std::move(params))) {}

Pool::~Pool() {
  // Idle connections close now; those of open transactions when the transactions end.
  std::vector<std::unique_ptr<internal::Conn>> idle;
  std::lock_guard lock(core_->mu);
  core_->open -= static_cast<int>(core_->idle.size());
  idle.swap(core_->idle);
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<internal::Conn>> closed;  // closed after the lock is released
  std::lock_guard lock(core_->mu);
  core_->maxOpen = n;
  core_->maxIdle = std::min(core_->maxIdle, n);
  core_->trimIdleLocked(closed);
  core_->serveWaitersLocked(closed);
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<internal::Conn>> closed;  // closed after the lock is released
  std::lock_guard lock(core_->mu);
  core_->maxIdle = n;
  core_->trimIdleLocked(closed);
}

void Pool::SetConnMaxLifetime(std::chrono::milliseconds d) {
  std::lock_guard lock(core_->mu);
  core_->maxLifetime = d;
}

void Pool::SetConnMaxIdleTime(std::chrono::milliseconds d) {
  std::lock_guard lock(core_->mu);
  core_->maxIdleTime = d;
}

PoolStats Pool::Stats() const { return core_->stats(); }

void Pool::SetNestedUseHandler(NestedUseHandler handler) {
  std::lock_guard lock(core_->mu);
  core_->nestedUse = std::move(handler);
}

Result Pool::doExec(std::string_view query, std::span<const Value> args) {
  return core_->withConn([&](internal::Conn& conn) { return conn.exec(query, args); });
}

Rows Pool::doQuery(std::string_view query, std::span<const Value> args) {
  return core_->withConn([&](internal::Conn& conn) { return conn.query(query, args); });
}

}  // namespace rowkit
