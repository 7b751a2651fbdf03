// Long polls that wait without a thread: the request is parked with its guard, a callback
// receiver on the event bus and timers wait for whichever comes first, and the reply is written
// on one of the server's worker threads. While writes under way hold back rows it would send, a
// poll reads again at growing intervals; each such read runs on one of a few reader threads. A
// waiting poll holds no database connection, lock or peer socket; one timer thread serves every
// poll of the process.
//
//   trov::parkPoll(call, {.chan = "net_assign:" + key, .wait = std::chrono::seconds(wait),
//                         .heldBack = first.heldBack,
//                         .read = [=](bool woken) { return lookAgain(woken); },   // answer or stay
//                         .onTimeout = [] { kestlib::Emit(200, boost::json::array(), "OK"); }});
#pragma once

#include "kestlib/api.h"

#include <chrono>
#include <functional>
#include <string>

namespace trov {

// The pause before the first read of a poll whose rows are held back, and the longest pause
// between two such reads; each pause doubles the one before.
inline constexpr std::chrono::milliseconds kFirstHeldRead{5};
inline constexpr std::chrono::milliseconds kLongestHeldRead{250};

// What one read of a parked poll found.
struct PollRead {
  // Ends the poll: runs under the request's guard, and what it raises is the reply. Empty: the
  // poll stays parked.
  std::function<void()> answer;
  // Writes under way hold back rows the poll would send: it reads again after a pause.
  bool heldBack = false;
};

struct ParkedPoll {
  std::string chan;                    // the bus channel whose first event wakes the poll
  std::chrono::milliseconds wait{};    // from parking to the time-out
  std::chrono::milliseconds settle{};  // from the event to the read it wakes
  bool heldBack = false;               // the read before parking held rows back
  // A read of the parked poll, on a reader thread; `woken` once an event has come. What it
  // raises ends the poll as the reply. Must copy what it uses: it runs after the handler
  // returned.
  std::function<PollRead(bool woken)> read;
  // The reply once the wait has run out, or when the server stops. Must copy what it uses.
  std::function<void()> onTimeout;
};

// Parks `call` until a read of `poll` gives an answer or its wait runs out, whichever comes
// first; the reply is then what the answer (or `onTimeout`) raises. Reads run `settle` after
// the first event on the channel (the bus must be started) and, while the read before held rows
// back, after pauses from kFirstHeldRead doubling up to kLongestHeldRead; one read at a time. A
// stop of the server ends the poll with `onTimeout`. The receiver leaves the bus at the first
// event, or once the poll has its outcome, also when the client hangs up. Raises where the
// request cannot be parked.
void parkPoll(kestlib::Call& call, ParkedPoll poll);

}  // namespace trov
