/*
 * Checks the OFB stream against a published plaintext and ciphertext pair. The tests cut the 64
 * bytes in different ways and expect the same ciphertext, which holds only if the stream keeps its
 * position between calls. The last test expects the constructor to refuse wrong lengths with an
 * exact message.
 */
#include "platform/crypto/ofb.h"

#include "platform/encoding/hex.h"
#include "platform/stack/stack.h"

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

using platform::encoding::hexDecode;
using platform::encoding::hexEncode;

// NIST SP 800-38A, F.4.1 and F.4.2 (OFB-AES128).
const std::string kKey = *hexDecode("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kIV = *hexDecode("000102030405060708090a0b0c0d0e0f");
const std::string kPlain = *hexDecode(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::string kCipher = *hexDecode(
    "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed8259740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e");

TEST(AesOfb, EncryptsAndDecryptsThePublishedVectorInAnyPieces) {
  // 64 is the whole text and 16 one block; 1, 5 and 17 make calls begin and end inside blocks.
  for (std::size_t piece : {std::size_t{64}, std::size_t{16}, std::size_t{1}, std::size_t{5}, std::size_t{17}}) {
    std::string data = kPlain;
    AesOfb encrypt(kKey, kIV);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // The last piece may be shorter: in steps of 17 it starts at 51 and has 13 bytes.
      encrypt.apply(std::span<char>(data.data() + at, std::min(piece, data.size() - at)));
    }
    EXPECT_EQ(hexEncode(data), hexEncode(kCipher)) << "pieces of " << piece;
    // Decryption needs a new object, as `encrypt` has already moved 64 bytes along its key stream.
    AesOfb decrypt(kKey, kIV);
    decrypt.apply(data);
    EXPECT_EQ(data, kPlain) << "pieces of " << piece;
  }
}

TEST(AesOfb, ByteSpansAndAnEmptyPieceContinueTheStream) {
  std::vector<std::uint8_t> bytes(kPlain.begin(), kPlain.end());
  AesOfb stream(kKey, kIV);
  stream.apply(std::span<std::uint8_t>(bytes.data(), 3));
  // An empty piece must use up no key stream, or the remaining 61 bytes would come out wrong.
  stream.apply(std::span<std::uint8_t>());
  stream.apply(std::span<std::uint8_t>(bytes.data() + 3, bytes.size() - 3));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kCipher);
}

TEST(AesOfb, RefusesKeysAndIVsOfOtherLengths) {
  struct Case {
    std::string key, iv, error;
  } cases[] = {
      {"", kIV, "aes: invalid key size 0"},
      {std::string(15, 'k'), kIV, "aes: invalid key size 15"},
      {std::string(32, 'k'), kIV, "aes: invalid key size 32"},
      {kKey, std::string(8, 'i'), "aes: invalid IV size 8"},
  };
  for (const auto& c : cases) {
    try {
      AesOfb stream(c.key, c.iv);
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << c.error << ": accepted";
    } catch (const platform::stack::TracedError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace platform::crypto
