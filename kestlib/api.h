// The skeleton every API handler runs: CORS, compression, the request guard, parsing, help, the
// parameter-error stop and the token check, as the handler's flags choose. A handler file derives
// from API, names its flags and writes only its work; its start-up function gives the table.
//
//   struct apiRoles : kestlib::API {
//     apiRoles() : API({.C = true, .T = true}) {}
//     void work(kestlib::Call& call) override { kestlib::Emit(200, roles(call.caller), "OK"); }
//   };
//   auto api = std::make_shared<apiRoles>();  api->Init("/api/ui/roles", table);  restle::Register(api);
#pragma once

#include "kestlib/caller.h"

#include "platform/httpd/request.h"
#include "platform/net/cidr.h"
#include "restle/parser.h"
#include "restle/result.h"

#include <functional>
#include <memory>

namespace kestlib {

struct Flags {
  // CORS answered: an OPTIONS request ends with 200 and the CORS headers, and is not logged.
  bool C = false;
  // Compressed: a GET that accepts gzip gets its reply as one gzip stream.
  bool G = false;
  // Token: `t` is checked by checkToken (caller.h) and the work sees the caller.
  bool T = false;
  // Address-controlled: only clients inside these networks are served (none or an empty set:
  // everyone), others get a plain 404. Such a handler answers no CORS and skips checkArgs.
  const platform::net::NetworkSet* A = nullptr;
  // Parameter errors end the request with 400 and their list.
  bool checkArgs = true;
  // The one method served, when set: any other is answered {405, null, "method not allowed"}
  // before the parameters are read (help included).
  const char* method = nullptr;
};

// A request whose work parked it (Call::Park): its reply comes later, from any thread.
class Pending {
 public:
  virtual ~Pending() = default;
  // Ends the request: on one of the server's worker threads, runs `body` under the request's
  // guard, which writes and logs what it raises exactly as for a work that ran to its end.
  // Call at most once; false when the request has ended already (resumed before, the client
  // gone, the server stopping), and then `body` never runs.
  virtual bool Resume(std::function<void()> body) = 0;
};

struct PendingOptions {
  // Runs under the guard in place of any later Resume when the server stops while the request
  // waits; what it raises is the reply.
  std::function<void()> onStop;
  // Called once, on the server's waiting-room thread, when the client hangs up or the write
  // time-out passes while the request waits; nothing is answered then. Must not block.
  std::function<void()> onHangUp;
};

// What the work of one request gets.
struct Call {
  // The writer for a reply the work writes itself (then ending with code 0); compressing under G.
  platform::httpd::ResponseWriter& w;
  platform::httpd::Request& r;
  // The parsed parameters.
  const restle::Result& args;
  // The token's caller under T; empty otherwise.
  Caller caller;

  // Parks the request with its guard, so that it waits without holding a thread: the work
  // should return soon after, and the request ends with what the handle's Resume (or
  // `options.onStop`) raises. Anything the reply needs of `r` must be copied first. Raises
  // platform::stack::TracedError where the exchange cannot park (a compressing writer, a writer
  // outside the server) and when called twice.
  std::shared_ptr<Pending> Park(PendingOptions options);

  // Set by the skeleton.
  std::function<std::shared_ptr<Pending>(PendingOptions)> parker;
};

class API : public restle::Parser {
 public:
  explicit API(Flags flags) : flags_(flags) {}

  // The skeleton, in this order: CORS (C; OPTIONS ends here), compression (G), the request guard
  // logging through the installed logra output (refused clients of A end here), the method
  // (method), Parse, the help
  // reply when `help` is true, checkArgs (unless A or turned off), the token check (T), work().
  // The guard writes the reply before the compressed stream is closed.
  void ServeHTTP(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) final;

  const Flags& flags() const { return flags_; }

 protected:
  // The handler's own part: the rights test, the work and the reply, raised as an HttpReply
  // (returning without one answers {200, null, ""}).
  virtual void work(Call& call) = 0;

 private:
  Flags flags_;
};

}  // namespace kestlib
