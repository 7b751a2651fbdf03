// Finding the scheduler of a network and logging in there in the caller's name: the first step
// of every view that asks a scheduler about what happens inside a network.
//
//   trov::SchedulerLogin at = trov::getSchedulerAddr(t, "B:100001");   // t: the caller's token
//   auto answer = kestlib::callScheduler(at.addr, {.path = {"api", "topology"},
//                                                  .query = {{"t", at.token}, {"network", name}}});
#pragma once

#include "kestlib/scheduler.h"

#include <chrono>
#include <string>
#include <string_view>

namespace trov {

// A scheduler and the token it issued for one caller.
struct SchedulerLogin {
  kestlib::SchedulerAddr addr;
  std::string token;
  // "http://" host ":" port, an IPv6 host in brackets.
  std::string baseURL() const;
};

// The scheduler of `network` (the `scheduler` row whose ident serves a live `net_assign` row of
// that name) or, when `network` is empty, of any live network the caller of `token` owns; the
// first row the database returns counts, whatever the scheduler's status or type. Then
// GET "/api/login?t=<token>" there within 9 s; nothing is cached, every call logs in anew. No
// database connection is held during the login.
//
// Raises: {404, null, "无法定位网络'<network>'的调度服务"} when no scheduler is found (and the
// 401 of the token check when looking up by owner); platform::stack::TracedError (code 500) for
// a transport failure or time-out, an HTTP status other than 200 (its status line), an envelope
// whose code is not 200 (the scheduler's mesg), and a body that is no envelope or data without
// a text "token".
SchedulerLogin getSchedulerAddr(std::string_view token, std::string_view network);

// The time-out of the views' calls made with a scheduler token.
inline constexpr std::chrono::seconds kViewCallTimeout{60};

// Sends `call` to the scheduler of `at` with its token as the first query value "t" (within
// `call.timeout`, which views set to kViewCallTimeout) and gives the envelope it answered.
// Raises platform::stack::TracedError (code 500) for a transport failure, an HTTP status other
// than 200 (its status line) and a body that is no envelope.
kestlib::HttpReply askScheduler(const SchedulerLogin& at, kestlib::SchedulerCall call);

// Sends `call` like askScheduler and raises the reply that relays the envelope answered, with
// the scheduler's bytes re-encoded without a value tree when they are large
// (kestlib::relayCall). Raises like askScheduler, and platform::budget::Refused when the memory
// budget has no room for the reply within `call.timeout`.
[[noreturn]] void relayFromScheduler(const SchedulerLogin& at, kestlib::SchedulerCall call);

}  // namespace trov
