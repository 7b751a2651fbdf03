// A scheduler server for the tests: a real HTTP server on a free port of 127.0.0.1 or ::1
// that speaks the scheduler's envelope {code, data, mesg}. It records every request, answers
// its routes as a scheduler would ("/api/auth", "/api/login", "/api/network", "/api/node",
// "/api/node/summary", "/api/topology", "/api/device"), and lets a test replace any route's answer by a
// programmed one (an envelope, a bare HTTP status, a delay, a hang, junk) or add routes.
//
//   trov::fakes::FakeScheduler sched;                 // type A, factory slot 3
//   sched.setLoginToken(userToken, "sched-token");     // "/api/login?t=<userToken>" gives it
//   sched.writeRow(db);                                // its row of `scheduler`
//   sched.script("/api/network", Reply::envelope(500, nullptr, "disk full"));
//   auto posted = sched.requests("/api/network");      // method, path, decoded query and form
#pragma once

#include "kestlib/scheduler.h"
#include "platform/httpd/request.h"
#include "rowkit/operator.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov::fakes {

using Fields = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y" (a query or a URL-encoded form) as its decoded fields, in order, "+" a space; a
// piece with a bad escape stays as written.
Fields decodeQuery(std::string_view raw);

// What the fake answers to one request.
struct Reply {
  int status = 200;  // the HTTP status; the server writes its standard reason phrase
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  // Waits this long before answering (cut short when the fake stops).
  std::chrono::milliseconds delay{0};
  // Never answers: the request waits until release() or the fake stops, then gets nothing.
  bool hang = false;

  // HTTP 200 with the envelope {code, data, mesg} as its body.
  static Reply envelope(int code, boost::json::value data = nullptr, std::string mesg = "");
  // `body` as it stands (not JSON, or JSON of another shape) with `status`.
  static Reply raw(std::string body, int status = 200, std::string contentType = "text/plain; charset=utf-8");
  // HTTP `status` with `body` as plain text: a failure of the server, not of its API.
  static Reply http(int status, std::string body = "");
  // A request that is never answered.
  static Reply never();
};

// One request as the fake received it.
struct Recorded {
  std::string method;
  std::string path;
  std::string rawQuery;
  Fields query;  // decoded ("+" a space), in order
  Fields form;   // the decoded fields of a URL-encoded body, in order; empty for other bodies
  std::string body;
  platform::httpd::Headers headers;

  // The first value of `name` in the query (or the form), "" when absent.
  std::string arg(std::string_view name) const;
  std::string field(std::string_view name) const;
  bool hasArg(std::string_view name) const;
  // The names of the form's fields, in order.
  std::vector<std::string> fieldNames() const;
};

struct FakeSchedulerOptions {
  std::string host = "127.0.0.1";  // or "::1"
  std::string type = "A";          // the kind of networks it carries: "A" or "B"
  std::uint8_t factory = 3;        // the first byte of its ident
};

class FakeScheduler {
 public:
  // A route's own behaviour: the answer to a request. Runs on the request's thread without the
  // fake's lock, so it may use the accessors below.
  using Route = std::function<Reply(const Recorded& request)>;

  explicit FakeScheduler(FakeSchedulerOptions options = {});
  // Releases waiting requests and stops the server.
  ~FakeScheduler();
  FakeScheduler(const FakeScheduler&) = delete;
  FakeScheduler& operator=(const FakeScheduler&) = delete;

  const std::string& host() const;
  std::uint16_t port() const;
  // 32 lowercase hexadecimal digits, the first two the factory slot.
  const std::string& ident() const;
  const std::string& type() const;
  // Its address as a registry row names it.
  kestlib::SchedulerAddr addr() const;

  // Writes (or replaces) its row of `scheduler`: ident, type, `status`, host, http_port and
  // `tcp_port`.
  void writeRow(rowkit::Operator& db, int status = 0, int tcpPort = 0) const;

  // Every later request of `path` gets `reply` in place of the route's own answer.
  void script(const std::string& path, Reply reply);
  // The next request of `path` gets `reply` (queued; before any script() reply).
  void scriptOnce(const std::string& path, Reply reply);
  // Back to the route's own answers for `path`.
  void unscript(const std::string& path);
  // Gives `path` the behaviour `route`, replacing a built-in one; how later work extends the fake.
  void route(const std::string& path, Route route);
  // Ends every request that waits in a hang (it gets no answer) and every delay.
  void release();

  // What arrived so far, in order; of one path only.
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(const std::string& path) const;
  void clearRequests();

  // Tokens that "/api/auth" accepts ({200, null, "OK"}); the data routes accept them too.
  void acceptToken(const std::string& token);
  void revokeToken(const std::string& token);
  // "/api/login?t=<userToken>" answers {200, {"token": schedulerToken, "expire": ...}, "OK"},
  // after which the data routes accept `schedulerToken`. Other user tokens get
  // {401, null, "token expired"}.
  void setLoginToken(const std::string& userToken, const std::string& schedulerToken);

  // The nodes "/api/node" lists for `network` (objects; "serial" names each).
  void setNodes(const std::string& network, boost::json::array nodes);
  boost::json::array nodes(const std::string& network) const;
  // The data "/api/node/summary" and "/api/topology" answer for `network`.
  void setSummary(const std::string& network, boost::json::value summary);
  void setTopology(const std::string& network, boost::json::value topology);

  // The device table of "/api/device": records in the scheduler's form ("installed", "kestid"
  // and "updated" as decimal texts, "network", "props" an object of texts, ...). GET with
  // order=updated answers the records whose "updated" is at least `anchor`, in ascending order
  // of it (the table's order among equals), at most `limit`; GET with `output` answers, for the
  // records of `network`, objects of the named columns as texts ("kestid", "props.<name>"; ""
  // when absent), at most `limit`. POST (query or URL-encoded form: t, network, kestid, props
  // in the comma form) merges the props into the record of that network and KestID, making it
  // when missing, and answers {200, null, "OK"}.
  void setDevices(boost::json::array devices);
  boost::json::array devices() const;

  // Whether `token` is accepted by the data routes (for routes that others add).
  bool accepts(const std::string& token) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace trov::fakes
