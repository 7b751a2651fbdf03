// The request guard of the APIs: it logs each request, refuses clients outside the allowed
// networks, and writes whatever ended the handler as the reply envelope {code, data, mesg}.
//
//   kestlib::Ret guard(w, r, nullptr, logger);
//   if (guard) guard.run([&] { kestlib::Emit(200, rows, "OK"); });
#pragma once

#include "kestlib/reply.h"

#include "platform/httpd/request.h"
#include "platform/net/cidr.h"
#include "restle/result.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestlib {

// Takes one finished log line. An empty Logger means standard error.
using Logger = std::function<void(std::string_view line)>;

// The reply for what a handler raised (`raised` null: nothing): nothing gives {200, null, ""};
// an HttpReply (or a pointer to one; a null pointer counts as nothing) gives itself; anything
// else gives code 500, the raise's text as mesg and as data the call stack, one text per frame:
// a traced error's own frames from the raising function outward, for other values the frames
// of the caller.
HttpReply toHttpReply(std::exception_ptr raised);

class Ret {
 public:
  // Draws the request id and logs "[id@version]peer> METHOD target" with credential values of
  // the query masked. When `cidrs` is given and not empty and the peer lies outside it, logs the
  // rejection and answers a plain 404 "Not Found"; the guard is then false.
  Ret(platform::httpd::ResponseWriter& w, const platform::httpd::Request& r, const platform::net::NetworkSet* cidrs,
      Logger logger);
  // Takes over the request of `other` (a guard moved to where a parked request can reach it);
  // `other` then finishes nothing.
  Ret(Ret&& other) noexcept;
  Ret(const Ret&) = delete;
  Ret& operator=(const Ret&) = delete;

  // False when the client was refused: the handler must return at once.
  explicit operator bool() const { return served_; }

  // Runs `body`, then the finisher with whatever `body` raised. A raised HttpReply, the usual
  // end of a handler, is taken as it is, without raising it again to read it.
  template <class Body>
  void run(Body&& body) {
    std::exception_ptr raised;
    std::optional<HttpReply> reply;
    try {
      std::forward<Body>(body)();
    } catch (HttpReply& r) {
      reply.emplace(std::move(r));
    } catch (...) {
      raised = std::current_exception();
    }
    if (reply) {
      finish(std::move(*reply));
    } else {
      finish(raised);
    }
  }

  // The finisher, for `raised` (null: nothing raised); runs once, later calls do nothing. Code 0
  // writes nothing; 301, 302, 303, 307 and 308 redirect to the URL that data holds; any other
  // code is written as the JSON envelope. Raises only when writing the reply fails.
  void finish(std::exception_ptr raised);
  // The same, writing through `w` in place of the writer the guard was made with: the writer
  // of a parked exchange, which the reply reaches after the handler returned.
  void finish(std::exception_ptr raised, platform::httpd::ResponseWriter& w);
  // The finisher for a reply the caller caught, taken as it is instead of raising it again.
  void finish(HttpReply reply);

  // The request id: 8 lowercase hexadecimal digits.
  const std::string& id() const { return id_; }

 private:
  void log(std::string_view line) const;

  platform::httpd::ResponseWriter* w_;
  Logger logger_;
  std::string id_;
  std::chrono::steady_clock::time_point start_;
  bool served_ = false;
  bool finished_ = false;
};

// Returns when the parse found no error; otherwise raises HttpReply {400, the errors' texts in
// the order found, "调用参数错误"}.
void checkArgs(const restle::Result& result);

// Whether the request comes from one of the operator's app clients: its "User-Agent", lower-cased,
// contains "android" or "plovermast".
bool fromDevOps(const platform::httpd::Request& r);

}  // namespace kestlib
