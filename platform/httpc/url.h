// The one way URLs to peers are built: the host bracketed when it is an IPv6 literal, every
// path segment and every query name and value percent-escaped.
//
//   auto url = platform::httpc::buildUrl("http", "::1", 8080, {"api", "node"}, {{"t", token}});
//   // "http://[::1]:8080/api/node?t=..."
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::httpc {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// scheme "://" host [":" port] then "/" and each segment escaped, then "?" and the escaped
// name=value pairs joined by "&" in the order given. `port` 0 leaves the port out. Raises
// platform::stack::TracedError for an invalid scheme or host and for a "." or ".." segment.
std::string buildUrl(std::string_view scheme, std::string_view host, std::uint16_t port,
                     const std::vector<std::string>& segments, const QueryParams& query = {});

// `url` without its query, fragment and user information, for error texts: tokens travel
// in queries.
std::string redactedUrl(std::string_view url);

// `value` with every byte but letters, digits and "-._~" percent-escaped.
std::string escape(std::string_view value);

}  // namespace platform::httpc
