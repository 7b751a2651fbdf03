// AES-128 in OFB mode as a stream cipher: the key stream of a key and an IV is combined by
// exclusive or with the bytes of a buffer, in place, over as many calls as the stream needs.
// Encryption and decryption are the same operation.
//
//   platform::crypto::AesOfb stream(key, iv);   // 16 bytes each
//   stream.apply(chunk);                       // chunk (std::string) now holds its ciphertext
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace platform::crypto {

class AesOfb {
 public:
  // The key stream of the 16-byte `key` and the 16-byte `iv`. Raises
  // platform::stack::TracedError "aes: invalid key size <n>" or "aes: invalid IV size <n>"
  // for any other length.
  AesOfb(std::string_view key, std::string_view iv);
  ~AesOfb();
  AesOfb(AesOfb&&) noexcept;
  AesOfb& operator=(AesOfb&&) noexcept;

  // Combines `data` with the next data.size() bytes of the key stream. Pieces of any length
  // continue the one stream: applying to "ab" then "c" equals applying to "abc".
  void apply(std::span<char> data);
  void apply(std::span<std::uint8_t> data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::crypto
