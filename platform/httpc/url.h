// The one way URLs to peers are built: the host bracketed when it is an IPv6 literal, every
// path segment and every query name and value percent-escaped.
//
//   auto url = platform::httpc::buildUrl("http", "::1", 8080, {"api", "node"}, {{"t", token}});
//   // "http://[::1]:8080/api/node?t=..."
//   auto wx = platform::httpc::withQuery(base + "/sns/userinfo", {{"openid", id}}, platform::httpc::QueryEscape::Form);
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

// How query names and values are escaped.
enum class QueryEscape {
  Percent,  // every byte but letters, digits and "-._~" as "%XX"
  Form,     // the same, but a blank as "+", as HTML forms write queries
};

// `url` followed by "?" (or "&" when `url` has a query already) and the escaped name=value
// pairs of `query` joined by "&" in the order given; `url` as it is when `query` is empty.
// `url` itself is taken as it stands: it is the caller's base address, not outside input.
std::string withQuery(std::string_view url, const QueryParams& query, QueryEscape style = QueryEscape::Percent);

// `url` without its query, fragment and user information, for error texts: tokens travel
// in queries.
std::string redactedUrl(std::string_view url);

// `value` with every byte but letters, digits and "-._~" percent-escaped; with
// QueryEscape::Form a blank becomes "+".
std::string escape(std::string_view value, QueryEscape style = QueryEscape::Percent);

}  // namespace platform::httpc
