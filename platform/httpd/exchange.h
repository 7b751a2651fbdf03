// Suspending an exchange without holding a thread: a handler that cannot answer yet parks its
// exchange and returns; its thread is free at once. While parked, one waiting-room thread
// watches the connection for a hang-up and the write time-out (counted from the end of reading
// the request) keeps running. The reply is written later by resume(), called once from any
// thread, on one of the server's few worker threads, within a write time-out of its own; then
// the connection is handed back to the server.
//
//   auto parked = w.park({.onStop = [](ResponseWriter& w) { w.write("stopping"); }});
//   notifyLater([parked] { parked->resume([](ResponseWriter& w) { w.write("ready"); }); });
#pragma once

#include <functional>
#include <memory>

namespace platform::httpd {

class ResponseWriter;

// Writes a reply through the writer of a parked exchange: the headers set before parking are
// kept; status, headers and body are written as by a handler.
using Answer = std::function<void(ResponseWriter&)>;

struct ParkOptions {
  // Writes the reply when the server stops (or drains) while the exchange is parked; runs once,
  // on a worker thread, instead of any later resume(). Empty: a plain 503.
  Answer onStop;
  // Called once, on the waiting-room thread, when the client hangs up or the write time-out
  // passes while parked; the exchange then ends without a reply and resume() gives false. It
  // must not block.
  std::function<void()> onHangUp;
};

// The handle of a parked exchange. The Request the handler saw is gone once the handler
// returned: copy from it what the reply needs before parking.
class ParkedExchange {
 public:
  virtual ~ParkedExchange() = default;
  // Writes the reply that `answer` gives, on a worker thread (an `answer` that raises gives the
  // plain 500 and closes the connection), then serves the connection further when the request
  // allows keep-alive. Call at most once, from any thread, even before the handler returned.
  // False when the exchange has already ended (resumed before, hung up, answered by a stop);
  // `answer` then never runs.
  virtual bool resume(Answer answer) = 0;
};

}  // namespace platform::httpd
