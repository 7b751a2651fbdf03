#include "platform/httpc/url.h"

#include "platform/stack/stack.h"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace platform::httpc {

namespace urls = boost::urls;

namespace {

urls::string_view view(std::string_view s) { return {s.data(), s.size()}; }

[[noreturn]] void invalid(const std::string& what, std::string_view value) {
  throw platform::stack::TracedError("httpc: invalid " + what + " '" + std::string(value) + "'");
}

void setHost(urls::url& url, std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) invalid("host", host);
  if (host.find(':') != std::string_view::npos) {
    auto v6 = urls::parse_ipv6_address(view(host));
    if (!v6) invalid("host", host);
    url.set_host_ipv6(*v6);
    return;
  }
  if (auto v4 = urls::parse_ipv4_address(view(host))) {
    url.set_host_ipv4(*v4);
    return;
  }
  // A name: nothing in it may change where the URL leads ("@", "/", "?", "#", "%", spaces).
  bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
  if (!plain) invalid("host", host);
  url.set_encoded_host(view(host));
}

// The name=value pairs of `query`, escaped, joined by "&".
std::string queryText(const QueryParams& query, QueryEscape style) {
  std::string text;
  for (const auto& [name, value] : query) {
    if (!text.empty()) text += '&';
    text += escape(name, style) + "=" + escape(value, style);
  }
  return text;
}

}  // namespace

std::string escape(std::string_view value, QueryEscape style) {
  urls::encoding_opts options;
  options.space_as_plus = style == QueryEscape::Form;
  return urls::encode(view(value), urls::unreserved_chars, options);
}

std::string withQuery(std::string_view url, const QueryParams& query, QueryEscape style) {
  std::string out(url);
  if (query.empty()) return out;
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += queryText(query, style);
  return out;
}

std::string buildUrl(std::string_view scheme, std::string_view host, std::uint16_t port,
                     const std::vector<std::string>& segments, const QueryParams& query) {
  urls::url url;
  try {
    url.set_scheme(view(scheme));
  } catch (const std::exception&) {
    invalid("scheme", scheme);
  }
  if (scheme.empty()) invalid("scheme", scheme);
  setHost(url, host);
  if (port != 0) url.set_port_number(port);
  std::string path;
  for (const auto& segment : segments) {
    // Escaping leaves dots alone, and a dot segment would move the path.
    if (segment == "." || segment == "..") invalid("path segment", segment);
    path += '/';
    path += escape(segment);
  }
  url.set_encoded_path(view(path));
  if (!query.empty()) url.set_encoded_query(view(queryText(query, QueryEscape::Percent)));
  return std::string(url.buffer());
}

std::string redactedUrl(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::size_t scheme = url.find("://");
  std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t authorityEnd = std::min(url.find('/', authority), url.size());
  std::size_t at = url.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

}  // namespace platform::httpc
