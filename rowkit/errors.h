// The error that every database failure raises, carrying the server's (or the client
// library's) error number, so that callers can tell a duplicate key from a lost server.
//
//   try { rowkit::InsertRow(tx, "tokens", row); }
//   catch (const rowkit::DbError& e) { if (e.number() != rowkit::ErDupEntry) throw; }
#pragma once

#include "platform/stack/stack.h"

#include <string>

namespace rowkit {

// Server error numbers that callers test.
inline constexpr unsigned ErDupEntry = 1062;
// The server rolled the whole transaction back to break a deadlock.
inline constexpr unsigned ErLockDeadlock = 1213;

class DbError : public platform::stack::TracedError {
 public:
  // The text is "Error %d (%s): %s" of `number`, `sqlState` and the server's `message`.
  DbError(unsigned number, std::string sqlState, std::string message);

  // The error number: 1000-1999 and up from the server, 2000-2999 from the client library.
  unsigned number() const { return number_; }
  const std::string& sqlState() const { return sqlState_; }
  // The server's message alone, without number and state.
  const std::string& message() const { return message_; }

 private:
  unsigned number_;
  std::string sqlState_;
  std::string message_;
};

}  // namespace rowkit
