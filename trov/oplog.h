// The operation log: a row of `oplog` opened inside the writer's own transaction and closed
// with the reply the client is told, so that the row exists exactly when the writer's work
// was committed, and carries its outcome.
//
//   trov::runLogged(*trov::db, [&](trov::LoggedOp& op) {
//     registerDevice(op.tx, ...);  op.start(caller & 0xFFFFFFFFFF, trov::OP_DEVICE_REG, args);
//     kestlib::Emit(200, data, "OK"); });   // commits with the row holding 200 and "OK"
#pragma once

#include "rowkit/pool.h"
#include "rowkit/trans.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

namespace trov {

// Keys of the operations that are logged.
using keyOper = std::string_view;
inline constexpr keyOper OP_DEVICE_REG = "OP_DEVICE_REG";  // binding and registering KestIDs
inline constexpr keyOper OP_DEVICE_ORD = "OP_DEVICE_ORD";  // shipping and repair orders

// Opens a log row for the operator `login`, the key `oper` and the arguments `args` (stored as
// a JSON object) on `tx`, and gives its id. Raises "'%d'账号不存在" when no account has that
// login, and on every other failure.
std::int64_t logOpStart(rowkit::Tx& tx, std::uint64_t login, keyOper oper, const boost::json::object& args);

// Closes the log row `id` on `tx` with the reply's code and message (a message longer than the
// column's 1024 characters is cut there; invalid UTF-8 is stored as U+FFFD, as the reply shows
// it). Raises "oplog#%d not found" when no row has that id, and on every other failure.
void logOpFinish(rowkit::Tx& tx, std::int64_t id, int stat, std::string_view mesg);

// The transaction of one logged operation, with the log row once opened.
class LoggedOp {
 public:
  explicit LoggedOp(rowkit::Tx& tx) : tx(tx) {}
  // Opens the log row (`logOpStart`) with the caller's login (bits 0-39 of the caller value).
  void start(std::uint64_t login, keyOper oper, const boost::json::object& args);
  // The log row's id; 0 while none is open.
  std::int64_t id() const { return id_; }

  rowkit::Tx& tx;

 private:
  std::int64_t id_ = 0;
};

// Runs `work` in a new transaction of `pool` and ends it by what `work` raised, raising that
// again: a reply (`kestlib::HttpReply`) after the log row was opened is stored in the row and
// commits; a reply before it, or any other raise, rolls back; a `work` that raises nothing
// rolls back and raises "unhandled reply". A failure to close the row or to commit rolls back
// and raises that failure instead of the reply.
[[noreturn]] void runLogged(rowkit::Pool& pool, const std::function<void(LoggedOp& op)>& work);

// runLogged on `db` for an operation whose transaction calls the object store: the object
// store's peer turn (PeerTurn, raising as it does) is taken before the transaction opens and
// given back after it ended, and the transaction has the isolation of every transaction that
// waits on a peer (kPeerIsolation, trov/peer_turn.h).
[[noreturn]] void runLoggedWithObjectStore(const std::function<void(LoggedOp& op)>& work);

}  // namespace trov
