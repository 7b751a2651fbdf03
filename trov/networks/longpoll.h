// Long polls that wait without a thread: the request is parked with its guard, a callback
// receiver on the event bus and a timer wait for whichever comes first, and the reply is
// written on one of the server's worker threads. A waiting poll holds no database connection,
// lock or peer socket; one timer thread serves every poll of the process.
//
//   trov::waitForEvent(call, "net_assign:" + key, std::chrono::seconds(wait),
//                      [=] { kestlib::Emit(200, reread(), "OK"); },       // an event came
//                      [] { kestlib::Emit(200, boost::json::array(), "OK"); });   // time-out or stop
#pragma once

#include "kestlib/api.h"

#include <chrono>
#include <functional>
#include <string>

namespace trov {

// Parks `call` until the first event on `chan` of the event bus (which must be started) or
// until `wait` has passed, whichever comes first; then the request ends with what `onEvent`
// or `onTimeout` raises, run under the request's guard on a server worker thread. After an
// event the poll stays parked `settle` longer before `onEvent` runs. A stop of the server
// while the poll waits ends it with `onTimeout`. The receiver leaves the bus once the poll has
// its outcome, also when the client hangs up. Both functions must copy what they use: they run
// after the handler returned. Raises where the request cannot be parked.
void waitForEvent(kestlib::Call& call, const std::string& chan, std::chrono::milliseconds wait,
                  std::function<void()> onEvent, std::function<void()> onTimeout,
                  std::chrono::milliseconds settle = {});

}  // namespace trov
