// Relaying a scheduler's reply envelope to this service's client. A reply of any size up to the
// reply limit costs about its own bytes: a large one is re-encoded straight from the peer's
// bytes into a file that the server sends, never built as a value tree, and it is counted
// against the process's memory budget while it is being encoded.
//
//   kestlib::relayCall(at, {.path = {"api", "node", "summary"}, .query = q, .timeout = 60s});
#pragma once

#include "kestlib/reply.h"
#include "kestlib/scheduler.h"

#include "platform/budget/budget.h"

#include <cstdint>
#include <string>

namespace kestlib {

struct RelayOptions {
  // Bodies from this many bytes up are re-encoded into a file; smaller ones go through the value
  // tree, which costs several times their size but no disk.
  std::uint64_t streamFrom = std::uint64_t{1} << 20;
  // The budget a re-encoded body counts against, and until when it may wait for room.
  platform::budget::Budget* budget = nullptr;  // none: the process's budget
  platform::budget::Clock::time_point deadline = platform::budget::Clock::now() + kSchedulerTimeout;
  // Room already held for the body (it counted the body as it arrived): resized to what the
  // encoding needs instead of a reservation of its own.
  platform::budget::Reservation* held = nullptr;
};

// The reply that relays the scheduler envelope `body`: the same code, mesg and bytes on the wire
// as relayable(decodeEnvelope(body)) written by the request guard (object members in byte order
// of their keys, the last of duplicate keys kept, numbers with their value, invalid UTF-8 as
// U+FFFD). Raises what decodeEnvelope raises for a body that is no envelope, and
// platform::budget::Refused when the budget has no room for it before the deadline. A large
// body's reply carries its text in EnvelopeFile (in the temporary folder, removed with the
// reply).
HttpReply relayedReply(std::string body, const RelayOptions& options = {});

// Sends `call` to the scheduler at `at` and raises the reply that relays its envelope; the body
// is counted against the budget as it arrives (from its Content-Length when the peer sends one),
// and it is read, waits for room and is encoded within `call.timeout`. Raises like
// callScheduler, requireStatus200 and relayedReply.
// `options` give the budget and the size from which a body is re-encoded into a file (their
// deadline and held room are the call's own).
[[noreturn]] void relayCall(const SchedulerAddr& at, const SchedulerCall& call, const RelayOptions& options = {});

}  // namespace kestlib
