#include "trov/oplog.h"

#include "trov/peer_turn.h"
#include "trov/store.h"

#include "kestlib/reply.h"
#include "platform/encoding/utf8.h"
#include "platform/json/encode.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"
#include "rowkit/rows.h"

#include <fmt/format.h>

#include <string>

namespace trov {
namespace {

constexpr std::size_t kMesgChars = 1024;  // the width of oplog.mesg

// `mesg` as valid UTF-8 of at most `limit` characters, each invalid byte as U+FFFD.
std::string storableText(std::string_view mesg, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  while (!mesg.empty() && chars < limit) {
    std::size_t n = platform::encoding::utf8Length(mesg);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(mesg.substr(0, n));
    }
    mesg.remove_prefix(n);
    ++chars;
  }
  return out;
}

}  // namespace

std::int64_t logOpStart(rowkit::Tx& tx, std::uint64_t login, keyOper oper, const boost::json::object& args) {
  boost::json::value sorted = args;
  platform::json::sortMaps(sorted);
  std::string json = platform::json::encode(sorted, {.indent = 0, .newline = false});
  std::string ident;
  // The account must exist; read here rather than through the account module, which sits
  // above the operation log.
  if (!rowkit::Scan(tx.QueryRow("SELECT ident FROM client WHERE login=?", login), ident) || ident.empty())
    throw platform::stack::TracedError(fmt::format("'{}'账号不存在", login));
  return tx.Exec("INSERT INTO oplog (operator,oper,args) VALUES (?,?,?)", std::to_string(login), oper, json)
      .LastInsertId();
}

void logOpFinish(rowkit::Tx& tx, std::int64_t id, int stat, std::string_view mesg) {
  auto result = tx.Exec("UPDATE oplog SET stat=?,mesg=? WHERE id=?", stat, storableText(mesg, kMesgChars), id);
  if (result.RowsAffected() != 1) throw platform::stack::TracedError(fmt::format("oplog#{} not found", id));
}

void LoggedOp::start(std::uint64_t login, keyOper oper, const boost::json::object& args) {
  id_ = logOpStart(tx, login, oper, args);
}

namespace {

[[noreturn]] void runLoggedAt(rowkit::Pool& pool, rowkit::Isolation isolation,
                              const std::function<void(LoggedOp& op)>& work) {
  // Every way out of here is a raise, so the transaction's finisher rolls back unless the
  // reply's branch commits first.
  rowkit::Transaction t = rowkit::Begin(pool, isolation);
  LoggedOp op(t.tx);
  try {
    work(op);
  } catch (const kestlib::HttpReply& reply) {
    if (op.id() == 0) throw;
    logOpFinish(t.tx, op.id(), reply.Code, reply.Mesg);
    t.finish();
    throw;
  }
  throw platform::stack::TracedError("unhandled reply");
}

}  // namespace

void runLogged(rowkit::Pool& pool, const std::function<void(LoggedOp& op)>& work) {
  runLoggedAt(pool, rowkit::Isolation::Default, work);
}

void runLoggedWithObjectStore(const std::function<void(LoggedOp& op)>& work) {
  PeerTurn turn(Peer::ObjectStore);
  runLoggedAt(*db, kPeerIsolation, work);
}

}  // namespace trov
