// HTTP calls to peers over libcurl. Every call has a time-out and may bound the reply's body;
// failures are raised as platform::stack::TracedError whose text never shows the URL's query.
//
//   auto reply = platform::httpc::call("GET", url, std::chrono::seconds(9), {}, {}, 1 << 20);
//   if (reply.status != 200) throw Failure(reply.statusLine());   // "503 Service Unavailable"
#pragma once

#include "platform/httpd/request.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace platform::httpc {

using Headers = platform::httpd::Headers;

struct Response {
  int status = 0;
  // The reason phrase of the status line as the peer sent it; the standard phrase of the status
  // when it sent none; empty for a status that has no standard phrase.
  std::string reason;
  Headers headers;  // of the final answer, in the order received
  std::string body;

  // "<status> <reason>", or the status alone when the reason is empty: the text of a failed call.
  std::string statusLine() const;
};

// No bound on the reply's body.
inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The standard reason phrase of `status` ("Service Unavailable" for 503), or "" for a status
// that has none.
std::string standardReason(int status);

// Sends `method` to `url` with `headers` and `body` and waits at most `timeout` for the whole
// exchange; redirects are not followed. A reply body longer than `replyLimit` bytes fails the
// call as soon as that is known (from its Content-Length, else while it arrives), so that a
// peer cannot fill the memory. Raises platform::stack::TracedError on a transport failure, a
// time-out, a time-out that is not positive, a URL that is not http or https, or a body over
// the limit ("reply body over <n> bytes").
//
// `room`, when given, is asked for memory before the reply's body holds it: with the bytes the
// body is about to hold in all, first its Content-Length when the peer sent one, else 1 MiB or
// what has come, then (when the body runs past that) its old size and the grown one together
// while the body moves, and the grown one alone after. The body never holds more than the last
// answer allowed; a raise out of `room` ends the call and leaves call() unchanged.
using BodyRoom = std::function<void(std::uint64_t bytes)>;
Response call(std::string_view method, const std::string& url, std::chrono::milliseconds timeout,
              const Headers& headers = {}, std::string_view body = {}, std::uint64_t replyLimit = kUnlimited,
              const BodyRoom& room = {});

// How the bodies of a streamed call move: payloads of any size (the object store) never sit
// whole in memory.
struct Transfer {
  // The request body: `uploadSize` bytes read from the descriptor `uploadFd` from its start (by
  // offset, so its position is left alone); -1 sends no body.
  int uploadFd = -1;
  std::uint64_t uploadSize = 0;
  // Receives the reply body piece by piece when the status is 2xx; a raise out of it ends the
  // call and leaves stream(). Replies of other statuses (and every reply when it is empty) keep
  // their body in Response::body, failing the call past `replyLimit` bytes.
  std::function<void(std::string_view piece)> sink;
  std::uint64_t replyLimit = std::uint64_t{1} << 20;
  // The connection must be made within this time.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // A call moving fewer than `lowSpeedBytes` bytes per second for `lowSpeedTime` is aborted.
  long lowSpeedBytes = 1024;
  std::chrono::seconds lowSpeedTime = std::chrono::seconds(60);
};

// Sends `method` to `url` with `headers`, the bodies moving as `transfer` says; no bound on the
// whole time but the speed floor. Redirects are not followed. Raises like call().
Response stream(std::string_view method, const std::string& url, const Headers& headers, const Transfer& transfer);

// How fetch() follows a URL that outside input gave.
struct FetchOptions {
  // For the whole exchange, redirects included.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Redirects followed at most; one more fails the call.
  long maxRedirects = 10;
  std::uint64_t replyLimit = kUnlimited;
  // Asked before every connection, for every hop and every address tried; false refuses it.
  // Empty: every address may be reached.
  std::function<bool(const boost::asio::ip::address&)> allowDestination;
};

// GET of `url`, following redirects to http and https URLs only, on a connection of its own
// (never one that an earlier call left open, nor left open for a later one). Gives the final
// answer whatever its status. Raises like call(), and "destination <address> refused" when
// `allowDestination` refuses every address of a hop.
Response fetch(const std::string& url, const FetchOptions& options);

}  // namespace platform::httpc
