// HTTP calls to peers over libcurl. Every call has a time-out and may bound the reply's body;
// failures are raised as platform::stack::TracedError whose text never shows the URL's query.
//
//   auto reply = platform::httpc::call("GET", url, std::chrono::seconds(9), {}, {}, 1 << 20);
//   if (reply.status != 200) throw Failure(reply.statusLine());   // "503 Service Unavailable"
#pragma once

#include "platform/httpd/request.h"

#include <chrono>
#include <cstdint>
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
Response call(std::string_view method, const std::string& url, std::chrono::milliseconds timeout,
              const Headers& headers = {}, std::string_view body = {}, std::uint64_t replyLimit = kUnlimited);

}  // namespace platform::httpc
