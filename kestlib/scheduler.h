// Calls to scheduler servers, which every subsystem that reaches a scheduler shares: the base
// URL of a registry row, GET and POST with a time-out and a bound on the reply, and the
// scheduler's reply envelope {code, data, mesg} with the two ways a refusal ends a request.
//
//   kestlib::SchedulerAddr at = kestlib::schedulerAddr(row);   // a row of `scheduler`
//   auto reply = kestlib::decodeEnvelope(kestlib::callScheduler(at, {.path = {"api", "node"}, .query = q}).body);
//   if (reply.Code != 200) kestlib::relay(std::move(reply));
#pragma once

#include "kestlib/reply.h"

#include "platform/httpc/client.h"
#include "platform/httpc/url.h"
#include "rowkit/operator.h"
#include "rowkit/record.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestlib {

// The time-out of a scheduler call where its caller gives none.
inline constexpr std::chrono::milliseconds kSchedulerTimeout = std::chrono::seconds(9);
// The most a scheduler's reply body may hold: 128 MiB, and 1 MiB for "/api/auth".
inline constexpr std::uint64_t kSchedulerReplyLimit = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kSchedulerAuthReplyLimit = std::uint64_t{1} << 20;

// Where a scheduler is reached, as its registry row names it.
struct SchedulerAddr {
  std::string ident;
  std::string host;           // an IP address (IPv6 without brackets) or a host name
  std::int64_t httpPort = 0;  // as stored; only 1 to 65535 can be called
};

// The columns `ident`, `host` and `http_port` of `row` (a row of `scheduler` or a join with it).
SchedulerAddr schedulerAddr(const rowkit::Record& row);

// "http://" host ":" port, then the escaped `path` segments and `query` (platform/httpc
// buildUrl, which brackets IPv6 hosts). Raises platform::stack::TracedError
// "scheduler '<ident>': invalid http_port <n>" for a port outside 1 to 65535, and buildUrl's
// error for a host that is no address or name, so that nothing is sent.
std::string schedulerUrl(const SchedulerAddr& at, const std::vector<std::string>& path,
                         const platform::httpc::QueryParams& query = {});

// One call: the method, the path and query, and for POST-like calls a URL-encoded form.
struct SchedulerCall {
  std::string method = "GET";
  std::vector<std::string> path;
  platform::httpc::QueryParams query;
  // Sent as "application/x-www-form-urlencoded", the fields in the order given (an empty form
  // sends an empty body with that type); none sends no body.
  std::optional<platform::httpc::QueryParams> form;
  std::chrono::milliseconds timeout = kSchedulerTimeout;
  std::uint64_t replyLimit = kSchedulerReplyLimit;
};

// Sends `call` to the scheduler at `at` and gives its answer whatever the HTTP status. Raises
// platform::stack::TracedError for the URL errors of schedulerUrl, a transport failure, the
// time-out and a body over the limit; error texts never show the query (tokens travel there).
// A thread with a transaction open must hold a peer turn (kestlib/peer_turn.h): without one
// the call raises before anything is sent.
// `room`, when given, is asked for the body's memory before it is held (platform::httpc::call).
platform::httpc::Response callScheduler(const SchedulerAddr& at, const SchedulerCall& call,
                                        const platform::httpc::BodyRoom& room = {});

// Returns when the answer's HTTP status is 200; otherwise raises platform::stack::TracedError
// whose text is its status line ("503 Service Unavailable").
void requireStatus200(const platform::httpc::Response& response);

// The envelope of a scheduler's reply `body`: a JSON object (its texts may hold invalid UTF-8)
// with an integer "code", any "data" (null when absent) and a text "mesg" (empty when absent or
// null). Numbers in data keep their value. Anything else raises platform::stack::TracedError
// "invalid scheduler reply: <why>".
HttpReply decodeEnvelope(std::string_view body);

// The reply that relays `envelope` unchanged to this service's client, except that a code 0 or
// a redirect (301, 302, 303, 307, 308), which the guard would answer with nothing or with a
// redirect to a place the scheduler chose, becomes {502, null, "invalid scheduler reply (code
// <code>)"}.
HttpReply relayable(HttpReply envelope);

// Raises relayable(`envelope`): the request ends with the scheduler's code, data and mesg.
[[noreturn]] void relay(HttpReply envelope);

// Raises platform::stack::TracedError whose text is the envelope's mesg: the request ends with
// code 500 and the scheduler's mesg.
[[noreturn]] void raiseMesg(const HttpReply& envelope);

// Returns when the scheduler `ident` of the registry (read on `db`) confirms that `token` is
// one of its own: its GET "/api/auth?t=<token>" answers HTTP 200 with an envelope of code 200.
// Otherwise raises: {403, null, "unknown identity: <ident>"} when no row has that ident; the
// scheduler's own envelope, relayed (`relayable`), when it refuses the token; a
// platform::stack::TracedError (code 500) when it cannot be asked, within 9 s and 1 MiB, or
// answers another HTTP status ("503 Service Unavailable") or no envelope. The row's status and
// kind are not looked at.
void validateScheduler(rowkit::Operator& db, const std::string& ident, const std::string& token);

}  // namespace kestlib
