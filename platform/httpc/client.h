// HTTP calls to peers over libcurl. Every call has a time-out; failures are raised as
// platform::stack::TracedError whose text never shows the URL's query.
//
//   auto reply = platform::httpc::call("GET", url, std::chrono::seconds(9));
//   if (reply.status != 200) ...
#pragma once

#include "platform/httpd/request.h"

#include <chrono>
#include <string>
#include <string_view>

namespace platform::httpc {

using Headers = platform::httpd::Headers;

struct Response {
  int status = 0;
  Headers headers;  // of the final answer, in the order received
  std::string body;
};

// Sends `method` to `url` with `headers` and `body` and waits at most `timeout` for the whole
// exchange; redirects are not followed. Raises platform::stack::TracedError on a transport
// failure, a time-out, a time-out that is not positive, or a URL that is not http or https.
Response call(std::string_view method, const std::string& url, std::chrono::milliseconds timeout,
              const Headers& headers = {}, std::string_view body = {});

}  // namespace platform::httpc
