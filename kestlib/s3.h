// The object store of the service: every object is framed and encrypted here before it leaves
// the host ("SO" and the key version as two hex digits, a random IV, the AES-128-OFB ciphertext,
// an HMAC-MD5 tag over the plaintext) and checked and decrypted on the way back.
//
//   auto s3 = kestlib::S3(cfg.S3Storage.Key, cfg.S3Storage.Secret, cfg.S3Storage.EndPoint, cfg.S3Storage.Region);
//   if (auto err = s3->Upload(store + "/list.xlsx", "trov", "order/12/list.xlsx")) ...
#pragma once

#include "kestlib/creader.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::s3 {
class Client;
}

namespace kestlib {

// One listed object, each field as the store gave it (empty or zero when omitted).
struct S3ObjectMeta {
  std::string ETag;
  std::string Key;
  std::chrono::system_clock::time_point Time;
  std::int64_t Size = 0;  // of the stored, framed object
};

// What List gives: the objects, the marker of the next page, and the failure (the list is then
// empty).
struct S3Listing {
  std::vector<S3ObjectMeta> objects;
  std::string nextMarker;
  std::exception_ptr error;
};

// The client of the one bucket-holding store. Shared by every thread; holds no state of its own
// besides the protocol client. Every failure of Upload, Download and List is logged with its
// call stack and given back; Delete gives the store's failure back unlogged. No text of a
// failure carries the secret, a signature or a key.
class S3Client {
 public:
  // A client of the store at `endpoint`; without an endpoint or a region every operation fails
  // with "object store not configured".
  S3Client(const std::string& key, const std::string& secret, const std::string& endpoint, const std::string& region);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Stores the local file `path`, framed, as `key` of `bucket`; the file stays. The framed copy
  // lies in a private unnamed file of `path`'s folder for the time of the call.
  std::exception_ptr Upload(const std::string& path, const std::string& bucket, const std::string& key) const;

  // Fetches `key`, checks and decrypts it, and only then puts the plaintext at `path` (mode
  // 0666, replacing what was there). On any failure `path` is as it was.
  std::exception_ptr Download(const std::string& bucket, const std::string& key, const std::string& path) const;

  // At most `maxKeys` objects whose keys begin with `prefix`, after `marker`, in the store's
  // order; the next marker is the store's when it reports the listing truncated, else empty.
  S3Listing List(const std::string& bucket, const std::string& prefix, const std::string& marker, int maxKeys) const;

  // Removes `key`.
  std::exception_ptr Delete(const std::string& bucket, const std::string& key) const;

 private:
  const platform::s3::Client& cli() const;
  std::unique_ptr<platform::s3::Client> cli_;
};

// The client with static credentials; raises when the endpoint is not an http(s) address.
std::shared_ptr<S3Client> S3(const std::string& key, const std::string& secret, const std::string& endpoint,
                             const std::string& region);

// Sets the key of version 0 of the key table (the decoded bytes of `s3_store.crypt_key`; any
// length, a wrong one fails every encryption and decryption). Called once at start.
void SetCryptKey(std::string key);

// The AES key for the framing prefix `prefix` ("SO00"; empty: the current version). Raises
// "CRS3: invalid signature '<hex>'" for a prefix that is not "SO" and two upper-case hex
// digits, and "CRS3: undefined version '<n>'" for a version the table lacks.
std::string cryptKey(std::string_view prefix);

// Writes the framed form of what `source` gives: prefix, IV, ciphertext, tag.
std::exception_ptr S3Encrypt(Reader& source, Writer& destination);

// Writes the plaintext of the framed object that `source` gives; the last piece written is
// followed by the tag check, so a failure means nothing written may be trusted.
std::exception_ptr S3Decrypt(Reader& source, Writer& destination);

}  // namespace kestlib
