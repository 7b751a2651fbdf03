// The S3 protocol over HTTP: objects put from a descriptor, fetched into a sink, listed (the
// first version of the listing call) and deleted, each request signed with Signature Version 4.
// Endpoints whose host is an IP literal or "localhost", and buckets that are no DNS label, are
// addressed by path (http://host/bucket/key), all others by virtual host (http://bucket.host/key).
//
//   platform::s3::Client store({.accessKey = "AK", .secret = "SK", .endpoint = "http://127.0.0.2:4568", .region = "us-east-1"});
//   store.get("trov", "order/12/list.xlsx", [&](std::string_view piece) { out.append(piece); });
#pragma once

#include "platform/s3/sigv4.h"
#include "platform/stack/stack.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::s3 {

struct Config {
  std::string accessKey;
  std::string secret;
  // "http://host:port" or "https://host"; without a scheme, https.
  std::string endpoint;
  std::string region;
  // The signing time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// A failed request: the store's answer, or the transport's failure (status 0).
class Error : public platform::stack::TracedError {
 public:
  Error(const std::string& message, int status, std::string code);
  // The HTTP status of the store's answer; 0 when none came.
  int status() const { return status_; }
  // The store's error code ("NoSuchKey"); empty when its answer named none.
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

// One object of a listing, each field as the store gave it (empty or zero when omitted).
struct Object {
  std::string etag;
  std::string key;
  std::chrono::system_clock::time_point lastModified;
  std::int64_t size = 0;
};

struct Listing {
  std::vector<Object> objects;
  bool truncated = false;
  // The store's NextMarker; empty when it gave none.
  std::string nextMarker;
};

class Client {
 public:
  // Raises platform::stack::TracedError for an endpoint that is not an http or https address
  // of a host.
  explicit Client(Config config);

  // Stores `size` bytes of the descriptor `fd` (from offset 0) as `key`, with the canned access
  // control "private"; `sha256` is their lower-case hexadecimal SHA-256, which the store checks.
  void put(const std::string& bucket, const std::string& key, int fd, std::uint64_t size, const std::string& sha256) const;

  // Fetches `key`, handing its bytes to `sink` as they arrive; a raise out of `sink` ends the
  // transfer and leaves get().
  void get(const std::string& bucket, const std::string& key, const std::function<void(std::string_view)>& sink) const;

  // At most `maxKeys` objects whose keys begin with `prefix`, after `marker`, in the store's order.
  Listing list(const std::string& bucket, const std::string& prefix, const std::string& marker, int maxKeys) const;

  // Removes `key` (the store answers a missing key as removed).
  void remove(const std::string& bucket, const std::string& key) const;

  // The URL of `key` in `bucket` (an empty key: the bucket itself): each key segment
  // percent-escaped; raises platform::stack::TracedError for an empty key segment of "." or "..".
  std::string objectUrl(const std::string& bucket, const std::string& key) const;

 private:
  struct Target {
    std::string url;
    std::string host;  // the Host header
    std::string path;  // the escaped path the signature covers
  };
  Target target(const std::string& bucket, const std::string& key, const Pairs& query = {}) const;
  Pairs signedHeaders(const std::string& method, const Target& target, const Pairs& query, Pairs headers,
                      const std::string& payloadHash) const;

  Config config_;
  std::string scheme_;
  std::string host_;   // as the Host header writes it: name or bracketed IPv6 literal
  std::string port_;   // "" for the scheme's default
  bool pathStyle_ = false;
};

}  // namespace platform::s3
