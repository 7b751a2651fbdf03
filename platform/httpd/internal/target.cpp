/*
 * Brings a request target of either accepted form down to a decoded path and a query left as sent,
 * moving an absolute target's authority into the Host header on the way.
 */
#include "platform/httpd/internal/target.h"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/scheme.hpp>

namespace platform::httpd::internal {

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target.empty() || target.front() != '/') return false;
  // Cut before decoding, so that an escaped question mark stays in the path: "/a%3Fb?c=1" gives
  // the path "/a?b" and the query "c=1".
  std::size_t question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  rawQuery = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  auto escaped = boost::urls::make_pct_string_view(boost::urls::string_view(rawPath.data(), rawPath.size()));
  if (!escaped) return false;
  path = escaped->decode();
  return true;
}

bool readTarget(Request& request) {
  if (!request.target.empty() && request.target.front() != '/') {
    auto uri = boost::urls::parse_absolute_uri(request.target);
    if (!uri) return false;
    auto scheme = uri->scheme_id();
    if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) || uri->has_userinfo() ||
        uri->encoded_host().empty()) {
      return false;
    }
    // The parsed uri only views request.target, so host and origin are copies, made before the
    // target is overwritten.
    std::string host(uri->encoded_host_and_port());
    // With an authority the path is empty or rooted.
    std::string origin = uri->encoded_path().empty() ? std::string("/") : std::string(uri->encoded_path());
    // A query may be present yet empty: "/a?" keeps its question mark.
    if (uri->has_query()) {
      origin += '?';
      origin += uri->encoded_query();
    }
    request.headers.set("Host", std::move(host));
    request.target = std::move(origin);
  }
  return splitTarget(request.target, request.path, request.rawQuery);
}

}  // namespace platform::httpd::internal
