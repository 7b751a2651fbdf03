/*
 * Turns the four store calls into signed HTTP requests and reads the answers. The constructor
 * takes the endpoint apart once, and the calls afterwards only read the members. In each call
 * target() derives URL, host and path together, signedHeaders() signs that same host and path, and
 * platform::httpc::stream() sends the request. A status outside 2xx ends in failed(), which raises
 * Error. Host, path, query and signed headers must go out as they were signed, or the store will
 * refuse the signature.
 */
#include "platform/s3/client.h"

#include "platform/httpc/client.h"
#include "platform/httpc/url.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

namespace platform::s3 {
namespace {

namespace urls = boost::urls;

// Listings of 1000 keys take a few hundred KiB; error answers far less.
constexpr std::uint64_t kListingLimit = std::uint64_t{16} << 20;

// Decides whether the bucket can be put in front of the host name. Dots and capitals fail the
// test, so "a.b" and "My.Bucket" are addressed by path.
bool isDnsLabel(std::string_view bucket) {
  if (bucket.empty() || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') return false;
  return std::all_of(bucket.begin(), bucket.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// "/" and each segment of `key` escaped; dot segments would move the path on the way.
std::string escapedKey(const std::string& key) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = key.find('/', from);
    // Segments are escaped one at a time so that the slashes between them stay literal. Empty
    // segments are kept: "a//b" gives "/a//b".
    std::string segment = key.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (segment == "." || segment == "..") {
      throw platform::stack::TracedError("s3: invalid object key '" + key + "'", 1);
    }
    out += "/" + platform::httpc::escape(segment);
    if (slash == std::string::npos) return out;
    from = slash + 1;
  }
}

// "2009-10-12T17:50:30.000Z" as a time; the epoch when it does not read.
std::chrono::system_clock::time_point readIsoTime(const char* text) {
  std::tm utc{};
  int millis = 0;
  int n = std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                      &utc.tm_min, &utc.tm_sec, &millis);
  // sscanf returns the number of fields it read, so six means a full time without a fraction,
  // which is enough. An empty text gives a negative count and ends here too.
  if (n < 6) return {};
  if (n < 7) millis = 0;
  // std::tm counts years from 1900 and months from 0, so 2009-10 becomes 109 and 9.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&utc)) + std::chrono::milliseconds(millis);
}

// The failure of `what` from the store's answer: its error code and message when it gave them.
[[noreturn]] void failed(const std::string& what, const platform::httpc::Response& reply) {
  std::string code, message;
  pugi::xml_document doc;
  // A body that is missing or not XML leaves code and message empty, and the error then carries
  // the status line alone. An absent Error element gives the same result, since pugixml returns
  // empty strings from a null node.
  if (!reply.body.empty() && doc.load_buffer(reply.body.data(), reply.body.size())) {
    pugi::xml_node error = doc.child("Error");
    code = error.child_value("Code");
    message = error.child_value("Message");
  }
  std::string text = "s3: " + what + ": " + reply.statusLine();
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += ": " + message;
  throw Error(text, reply.status, code);
}

// Accepts the whole 2xx range, as a delete may be answered with 204.
bool succeeded(const platform::httpc::Response& reply) { return reply.status >= 200 && reply.status < 300; }

}  // namespace

Error::Error(const std::string& message, int status, std::string code)
    : TracedError(message, 1), status_(status), code_(std::move(code)) {}

Client::Client(Config config) : config_(std::move(config)) {
  std::string endpoint = config_.endpoint;
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  auto parsed = urls::parse_uri(endpoint);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty()) {
    throw platform::stack::TracedError("s3: invalid endpoint '" + config_.endpoint + "'");
  }
  scheme_ = parsed->scheme();
  port_ = parsed->port();
  if (parsed->host_type() == urls::host_type::ipv6) {
    // encoded_host_address() gives the IPv6 address without brackets, but both the URL and the
    // Host header need them.
    host_ = "[" + std::string(parsed->encoded_host_address()) + "]";
    pathStyle_ = true;
  } else {
    host_ = parsed->encoded_host();
    // A bucket name cannot be prefixed to an IP address, and "localhost" is treated the same way.
    pathStyle_ = parsed->host_type() != urls::host_type::name || host_ == "localhost";
  }
  // Filled in here so that signedHeaders() can call the clock without a test; calling an empty
  // std::function would throw.
  if (!config_.clock) config_.clock = [] { return std::chrono::system_clock::now(); };
}

Client::Target Client::target(const std::string& bucket, const std::string& key, const Pairs& query) const {
  Target t;
  // An empty key means the bucket itself. escapedKey() would return "/" for it and turn the path
  // "/trov" into "/trov/".
  std::string escaped = key.empty() ? std::string() : escapedKey(key);
  std::string authority = port_.empty() ? host_ : host_ + ":" + port_;
  if (pathStyle_ || !isDnsLabel(bucket)) {
    t.host = authority;
    t.path = "/" + platform::httpc::escape(bucket) + escaped;
  } else {
    // With host s3.example.com and port 8443, bucket "docs" and key "k" give
    // docs.s3.example.com:8443 and "/k"; by path they would give s3.example.com:8443 and
    // "/docs/k".
    t.host = bucket + "." + authority;
    t.path = escaped.empty() ? "/" : escaped;
  }
  t.url = scheme_ + "://" + t.host + t.path;
  // The query goes into the URL only; `path` stays without it because the signer receives the
  // pairs separately.
  if (!query.empty()) t.url += "?" + canonicalQuery(query);
  return t;
}

std::string Client::objectUrl(const std::string& bucket, const std::string& key) const { return target(bucket, key).url; }

Pairs Client::signedHeaders(const std::string& method, const Target& target, const Pairs& query, Pairs headers,
                            const std::string& payloadHash) const {
  // The clock is read once, so x-amz-date and the signature carry the same instant even across a
  // second's change.
  auto now = config_.clock();
  headers.emplace_back("Host", target.host);
  headers.emplace_back("x-amz-content-sha256", payloadHash);
  headers.emplace_back("x-amz-date", amzDate(now));
  // The signature covers the headers gathered up to this point. Authorization is appended
  // afterwards because it holds the result.
  Signed request{.method = method, .path = target.path, .query = query, .headers = headers, .payloadHash = payloadHash};
  headers.emplace_back("Authorization", authorization({config_.accessKey, config_.secret}, config_.region, now, request));
  return headers;
}

namespace {

platform::httpc::Headers asHeaders(const Pairs& pairs) {
  platform::httpc::Headers out;
  for (const auto& [name, value] : pairs) out.add(name, value);
  return out;
}

}  // namespace

void Client::put(const std::string& bucket, const std::string& key, int fd, std::uint64_t size,
                 const std::string& sha256) const {
  Target t = target(bucket, key);
  auto headers = signedHeaders("PUT", t, {}, {{"x-amz-acl", "private"}}, sha256);
  // Added after signing, so Content-Type is sent but is not among the signed headers.
  headers.emplace_back("Content-Type", "application/octet-stream");
  auto reply = platform::httpc::stream("PUT", t.url, asHeaders(headers), {.uploadFd = fd, .uploadSize = size});
  if (!succeeded(reply)) failed("PUT " + bucket + "/" + key, reply);
}

void Client::get(const std::string& bucket, const std::string& key,
                 const std::function<void(std::string_view)>& sink) const {
  Target t = target(bucket, key);
  // A GET has no body, so the hash of empty content is signed.
  auto headers = signedHeaders("GET", t, {}, {}, std::string(kEmptyPayloadHash));
  auto reply = platform::httpc::stream("GET", t.url, asHeaders(headers), {.sink = sink});
  if (!succeeded(reply)) failed("GET " + bucket + "/" + key, reply);
}

Listing Client::list(const std::string& bucket, const std::string& prefix, const std::string& marker,
                     int maxKeys) const {
  Pairs query;
  if (!marker.empty()) query.emplace_back("marker", marker);
  // A limit of zero or less is not sent, which leaves the page size to the store.
  if (maxKeys > 0) query.emplace_back("max-keys", std::to_string(maxKeys));
  if (!prefix.empty()) query.emplace_back("prefix", prefix);
  Target t = target(bucket, "", query);
  auto headers = signedHeaders("GET", t, query, {}, std::string(kEmptyPayloadHash));
  auto reply = platform::httpc::stream("GET", t.url, asHeaders(headers), {.replyLimit = kListingLimit});
  std::string what = "list " + bucket + "/" + prefix;
  if (!succeeded(reply)) failed(what, reply);

  pugi::xml_document doc;
  pugi::xml_node result;
  if (doc.load_buffer(reply.body.data(), reply.body.size())) result = doc.child("ListBucketResult");
  // `result` is still a null node if the body did not parse or has another root element. The Error
  // then carries a 2xx status and an empty code, so callers cannot take every Error for an HTTP
  // failure.
  if (!result) throw Error("s3: " + what + ": the answer is no listing", reply.status, "");
  Listing listing;
  listing.truncated = std::string_view(result.child_value("IsTruncated")) == "true";
  listing.nextMarker = result.child_value("NextMarker");
  // The nodes are handles into `doc`, so their texts are copied into the Object while `doc` is
  // alive.
  for (pugi::xml_node entry : result.children("Contents")) {
    Object object;
    object.key = entry.child_value("Key");
    object.etag = entry.child_value("ETag");
    object.lastModified = readIsoTime(entry.child_value("LastModified"));
    object.size = entry.child("Size").text().as_llong(0);
    listing.objects.push_back(std::move(object));
  }
  return listing;
}

// The bare key "" would address the bucket itself, as in target().
void Client::remove(const std::string& bucket, const std::string& key) const {
  Target t = target(bucket, key);
  auto headers = signedHeaders("DELETE", t, {}, {}, std::string(kEmptyPayloadHash));
  auto reply = platform::httpc::stream("DELETE", t.url, asHeaders(headers), {});
  if (!succeeded(reply)) failed("DELETE " + bucket + "/" + key, reply);
}

}  // namespace platform::s3
