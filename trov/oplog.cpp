#include "trov/oplog.h"

#include "kestlib/reply.h"
#include "platform/json/encode.h"
#include "platform/json/tree.h"
#include "platform/stack/stack.h"
#include "rowkit/rows.h"

#include <fmt/format.h>

#include <string>

namespace trov {
namespace {

constexpr std::size_t kMesgChars = 1024;  // the width of oplog.mesg

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t sequenceLength(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (n == 0 || lead > 0xF4 || s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if (n == 3 && ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F))) return 0;
  if (n == 4 && ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F))) return 0;
  return n;
}

// `mesg` as valid UTF-8 of at most `limit` characters, each invalid byte as U+FFFD.
std::string storableText(std::string_view mesg, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  while (!mesg.empty() && chars < limit) {
    std::size_t n = sequenceLength(mesg);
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

void runLogged(rowkit::Pool& pool, const std::function<void(LoggedOp& op)>& work) {
  // Every way out of here is a raise, so the transaction's finisher rolls back unless the
  // reply's branch commits first.
  rowkit::Transaction t = rowkit::Begin(pool);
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

}  // namespace trov
