/*
 * Checks the HMAC code in two ways: against published results and against itself. A table of
 * vectors drives the one-call function, a piecewise Hmac and the same Hmac after a restart, and
 * all of them must give the same hexadecimal text. Another test uses the one-call function as the
 * reference for the running value after each piece. The last one covers the empty key.
 */
#include "platform/crypto/hmac.h"

#include "platform/encoding/hex.h"

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

using platform::encoding::hexEncode;

// One published case. Key and data are std::string because they hold raw bytes such as 0xaa, while
// `mac` is lowercase hexadecimal, the form hexEncode gives, so the two compare directly as text.
struct Vector {
  const char* name;
  Hash hash;
  std::string key;
  std::string data;
  const char* mac;
};

// RFC 2202 (HMAC-MD5) and RFC 4231 (HMAC-SHA256), the cases with whole outputs.
const Vector kVectors[] = {
    {"2202-1", Hash::MD5, std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {"2202-2", Hash::MD5, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {"2202-3", Hash::MD5, std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
    {"2202-4", Hash::MD5, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19", 25),
     std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
    {"2202-6", Hash::MD5, std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"2202-7", Hash::MD5, std::string(80, '\xaa'),
     "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data", "6f630fad67cda0ee1fb1f562db3aa53e"},
    {"4231-1", Hash::SHA256, std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"4231-2", Hash::SHA256, "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"4231-3", Hash::SHA256, std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"4231-6", Hash::SHA256, std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"4231-7", Hash::SHA256, std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
     "hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

TEST(Hmac, OneCallAndPiecesGiveThePublishedValues) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(hexEncode(hmac(v.hash, v.key, v.data)), v.mac) << v.name;
    Hmac h(v.hash, v.key);
    // Seven does not divide the 64-byte block of either digest, so longer messages are split
    // inside blocks. "Hi There" goes in as 7 bytes and then 1, because substr shortens the last
    // piece.
    for (std::size_t at = 0; at < v.data.size(); at += 7) h.update(std::string_view(v.data).substr(at, 7));
    // current() has to come before finish(): finish() empties the message, so a later current()
    // would give the value of an empty one.
    EXPECT_EQ(hexEncode(h.current()), v.mac) << v.name << " current";
    EXPECT_EQ(hexEncode(h.finish()), v.mac) << v.name << " finish";
    // Finish starts over with the same key.
    h.update(v.data);
    EXPECT_EQ(hexEncode(h.finish()), v.mac) << v.name << " again";
  }
}

TEST(Hmac, CurrentReadsTheRunningValueWithoutEndingIt) {
  Hmac h(Hash::MD5, "key");
  // With nothing added yet, the running value is already the HMAC of the empty message.
  EXPECT_EQ(h.current(), hmac(Hash::MD5, "key", ""));
  std::string message;
  for (std::string piece : {"id", "block-1", "block-2", "block-3"}) {
    h.update(piece);
    message += piece;
    // `message` repeats all that `h` has been given, so a current() that disturbed the computation
    // would show up at the next piece.
    EXPECT_EQ(h.current(), hmac(Hash::MD5, "key", message)) << message;
    EXPECT_EQ(h.current(), h.current()) << "reading twice changes nothing";
  }
  EXPECT_EQ(h.finish(), hmac(Hash::MD5, "key", message));
}

TEST(Hmac, EmptyKeyIsAKey) {
  // RFC 2104 allows any key length; an empty key is padded like any short key.
  EXPECT_EQ(hexEncode(hmac(Hash::MD5, "", "")), "74e6f7298a9c2d168935f58c001bad88");
  EXPECT_EQ(hexEncode(hmac(Hash::SHA256, "", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace platform::crypto
