// Requests that need only the database, for tests that keep the service's peers waiting: a
// password login and a list, each sent at once and timed, to show that they did not wait for a
// connection behind the requests held by a peer.
//
//   bb::setPassword(db, login, "Secret-1");
//   bb::Probed login = bb::probe(trov, bb::passwordLogin(login, "Secret-1"), 10s);
//   EXPECT_LT(login.took, 1s);
#pragma once

#include "tests/harness/trov_process.h"

#include "platform/httpc/client.h"
#include "rowkit/operator.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace trov::blackbox {

// Sets the password of the account of `login` on `db` (a bcrypt hash of cost 4).
void setPassword(rowkit::Operator& db, std::uint64_t login, const std::string& password);

// One request of a probe, named for failure messages.
struct Probe {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  platform::httpc::Headers headers;
};

// POST "/api/login" of `login` with `password` for the app "kestx", as a JSON body.
Probe passwordLogin(std::uint64_t login, const std::string& password);

// What a probe was answered: the envelope's code and mesg (-1 and what went wrong when there
// was none) and how long it took.
struct Probed {
  int code = -1;
  std::string mesg;
  std::chrono::steady_clock::duration took{};
};

// Sends `p` to `trov`, waiting at most `timeout`.
Probed probe(const TrovProcess& trov, const Probe& p, std::chrono::milliseconds timeout);

}  // namespace trov::blackbox
