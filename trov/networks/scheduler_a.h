// The client of type-A schedulers, which are told of a new or changed network while the
// request that makes it is still open: it logs in with the caller's own access token, posts
// the network to "/api/network" and takes back the network as the scheduler stored it.
//
//   trov::schedulerA client(kestlib::schedulerAddr(row));   // 9 s for both calls together
//   client.Login(t);  client.SetNetwork(record);              // record: the scheduler's answer
#pragma once

#include "kestlib/prop.h"
#include "kestlib/scheduler.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace trov {

// A network as type-A schedulers exchange it.
struct network {
  std::string Name;
  std::string Title;
  std::int64_t Valid = 0;
  kestlib::Prop Props;
};

// One client per use, inside one request; not shared between threads.
class schedulerA {
 public:
  // The time both calls share: they run inside a database transaction, which must not stay
  // open longer than that.
  static constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(9);

  // A client of the scheduler at `at` whose calls must end by `deadline`.
  explicit schedulerA(kestlib::SchedulerAddr at,
                      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kDeadline);

  // GET "/api/login?t=<accessToken>" and keeps data.token as the client's token. Raises
  // platform::stack::TracedError: the scheduler's mesg when its envelope's code is not 200 (the
  // request then answers 500 with it); the transport's error, the deadline, a reply over
  // 128 MiB, a body that is no envelope (with the HTTP status line when it was not 200) or
  // data without a text token otherwise.
  void Login(std::string_view accessToken);

  // POSTs `record` as the form name, props (its properties in the comma form), t, title, valid,
  // then replaces `record` by the network the scheduler answered (name, title, valid and props,
  // an absent props giving none) with the property `title` set to the answered title. Raises
  // like Login; a property that cannot be written ("key contains comma", a title given with a
  // comma) raises before anything is sent; an answer with data null, or for another network
  // than the one posted, raises and leaves `record` as it was.
  void SetNetwork(network& record);

 private:
  // What remains of the deadline; raises when nothing does.
  std::chrono::milliseconds remaining() const;
  kestlib::HttpReply exchange(const kestlib::SchedulerCall& call) const;

  kestlib::SchedulerAddr at_;
  std::string token_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace trov
