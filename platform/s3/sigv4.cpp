#include "platform/s3/sigv4.h"

#include "platform/crypto/digest.h"
#include "platform/crypto/hmac.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

namespace platform::s3 {
namespace {

using platform::crypto::Hash;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A header value as the canonical request holds it: outer blanks gone, inner runs of blanks one
// space.
std::string trimmed(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string amzDate(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

std::string canonicalQuery(const Pairs& query) {
  std::vector<std::string> pieces;
  pieces.reserve(query.size());
  for (const auto& [name, value] : query) {
    pieces.push_back(platform::httpc::escape(name) + "=" + platform::httpc::escape(value));
  }
  std::sort(pieces.begin(), pieces.end());
  return fmt::format("{}", fmt::join(pieces, "&"));
}

std::string authorization(const Credentials& credentials, std::string_view region,
                          std::chrono::system_clock::time_point time, const Signed& request) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    std::string& held = headers[lower(name)];
    held += (held.empty() ? "" : ",") + trimmed(value);
  }
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
  }
  std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path,
                                      canonicalQuery(request.query), canonicalHeaders, signedHeaders,
                                      request.payloadHash);

  std::string stamp = amzDate(time);
  std::string day = stamp.substr(0, 8);
  std::string scope = fmt::format("{}/{}/s3/aws4_request", day, region);
  std::string toSign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope,
                                   platform::encoding::hexEncode(platform::crypto::sha256(canonical)));
  std::string key = platform::crypto::hmac(Hash::SHA256, "AWS4" + credentials.secret, day);
  key = platform::crypto::hmac(Hash::SHA256, key, region);
  key = platform::crypto::hmac(Hash::SHA256, key, "s3");
  key = platform::crypto::hmac(Hash::SHA256, key, "aws4_request");
  std::string signature = platform::encoding::hexEncode(platform::crypto::hmac(Hash::SHA256, key, toSign));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{},SignedHeaders={},Signature={}", credentials.accessKey, scope,
                     signedHeaders, signature);
}

}  // namespace platform::s3
