// AWS Signature Version 4 for S3 requests signed in the Authorization header, the payload
// hash sent in x-amz-content-sha256.
//
//   platform::s3::Signed req{.method = "GET", .path = "/trov/a%20b", .headers = {{"host", "s3:4568"}}, ...};
//   std::string auth = platform::s3::authorization({key, secret}, "us-east-1", now, req);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::s3 {

struct Credentials {
  std::string accessKey;
  std::string secret;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What the signature covers of one request.
struct Signed {
  std::string method;
  // The absolute path as it goes on the wire: each segment already percent-escaped.
  std::string path;
  // The query's names and values, not escaped, in any order.
  Pairs query;
  // Every header to sign (host, x-amz-date and x-amz-content-sha256 among them), names in any
  // letter case.
  Pairs headers;
  // The lower-case hexadecimal SHA-256 of the body.
  std::string payloadHash;
};

// The SHA-256 of an empty body, in lower-case hexadecimal.
inline constexpr std::string_view kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// `time` in UTC as x-amz-date writes it: "20130524T000000Z".
std::string amzDate(std::chrono::system_clock::time_point time);

// The query in canonical form: names and values percent-escaped (upper-case hexadecimal, only
// "-._~" and alphanumerics left as they are), "name=value" pairs sorted and joined by "&".
std::string canonicalQuery(const Pairs& query);

// The value of the Authorization header of `request` signed at `time` for the service "s3" of
// `region`: "AWS4-HMAC-SHA256 Credential=<key>/<date>/<region>/s3/aws4_request,
// SignedHeaders=<names>,Signature=<hex>".
std::string authorization(const Credentials& credentials, std::string_view region,
                          std::chrono::system_clock::time_point time, const Signed& request);

}  // namespace platform::s3
