// The encrypted framing of stored objects as streams: `EncryptReader` turns plaintext into the
// framed body (IV, AES-128-OFB ciphertext, HMAC-MD5 tag), `DecryptReader` turns the framed body
// back into plaintext and checks the tag at its end. The 4-byte prefix ("SO00") is the caller's
// (kestlib/s3.h).
//
//   kestlib::EncryptReader enc;  enc.Init(source, key);
//   while (std::size_t n = enc.Read(buffer)) out.Write({buffer.data(), n});
#pragma once

#include "platform/crypto/hmac.h"
#include "platform/crypto/ofb.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestlib {

// A source of bytes. Read fills a prefix of `buffer` and gives its length: 0 only at the end of
// the data (for a non-empty buffer); a failure raises.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::size_t Read(std::span<char> buffer) = 0;
};

// A destination of bytes; a failure raises.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view data) = 0;
};

// Reads a text in memory.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  std::size_t Read(std::span<char> buffer) override;

 private:
  std::string_view data_;
};

// Appends to a text.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  void Write(std::string_view data) override { out_.append(data); }

 private:
  std::string& out_;
};

// Reads an open descriptor from its position; raises "read: <reason>".
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  std::size_t Read(std::span<char> buffer) override;

 private:
  int fd_;
};

// Writes all of each piece to an open descriptor; raises "write: <reason>".
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view data) override;

 private:
  int fd_;
};

// Reads `source` until `buffer` is full or the data ends; gives the count.
std::size_t ReadFull(Reader& source, std::span<char> buffer);

// Copies what `source` gives to `destination` through a buffer of 32 KiB; gives the count.
std::size_t Copy(Reader& source, Writer& destination);

// The framed body (without prefix) of the plaintext that `source` gives.
class EncryptReader final : public Reader {
 public:
  // Prepares the stream with the 16-byte AES `key` and a fresh IV from the cryptographic random
  // source. Raises "aes: invalid key size <n>" for another key length, and
  // "EncryptReader: failed to init iv (<reason>)" when the random source fails.
  void Init(Reader& source, std::string_view key);
  // The same with the given 16-byte `iv`, for checks against known vectors.
  void Init(Reader& source, std::string_view key, std::string_view iv);

  // The IV, then the ciphertext, then the 16-byte tag, in as many reads as the caller makes;
  // 0 after the tag. A failure of the source raises "EncryptReader: <reason>".
  std::size_t Read(std::span<char> buffer) override;

 private:
  Reader* r_ = nullptr;
  bool eof_ = false;
  std::optional<platform::crypto::Hmac> hm_;
  std::optional<platform::crypto::AesOfb> s_;
  std::string iv_;   // not yet given out
  std::string mac_;  // not yet given out, once the source ended
};

// The plaintext of a framed body (without prefix) that `source` gives.
class DecryptReader final : public Reader {
 public:
  // Reads the IV and the first 16 bytes after it. Raises "aes: invalid key size <n>" for another
  // key length, "DecryptReader: failed to init iv (unexpected EOF)" when the IV is short,
  // "unexpected EOF" when the source ends within the next 16 bytes, and
  // "DecryptReader: <reason>" when it fails.
  void Init(Reader& source, std::string_view key);

  // Plaintext, always holding back the last 16 bytes read (the tag, once the source ends); 0 at
  // the end once the tag matched. A tag that does not match raises
  // "DecryptReader: HMAC validation failed" on the read that reaches the end, or on the next
  // one when that read released plaintext: what was released before is unverified.
  std::size_t Read(std::span<char> buffer) override;

 private:
  static constexpr std::size_t kTag = 16;
  std::size_t fill(std::span<char> into);

  Reader* r_ = nullptr;
  bool eof_ = false;
  bool failed_ = false;
  std::optional<platform::crypto::Hmac> hm_;
  std::optional<platform::crypto::AesOfb> s_;
  std::string pr_;  // read, not yet given out; at least the last kTag bytes
};

}  // namespace kestlib
