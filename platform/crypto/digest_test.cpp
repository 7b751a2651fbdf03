/*
 * Checks both digests against published values, then checks the piecewise Digest against the
 * one-call functions. The second test relies on the first for the correctness of its reference
 * values, which also lets it cover SHA-256 for inputs that have no published value in the table.
 */
#include "platform/crypto/digest.h"

#include "platform/encoding/hex.h"

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

using platform::encoding::hexEncode;

struct Vector {
  std::string input;
  const char* md5;
  const char* sha256;  // null where the published suite gives none
};

// RFC 1321 appendix A.5 and FIPS 180-2 appendix B.
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f", nullptr},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a", nullptr},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digest, OneCallGivesThePublishedDigests) {
  for (const auto& v : kVectors) {
    // Cuts the label short, as one input is a million characters long.
    std::string name = v.input.substr(0, 20);
    EXPECT_EQ(hexEncode(md5(v.input)), v.md5) << name;
    EXPECT_EQ(md5Hex(v.input), v.md5) << name;
    if (v.sha256 != nullptr) {
      EXPECT_EQ(hexEncode(sha256(v.input)), v.sha256) << name;
    }
  }
  EXPECT_EQ(digestSize(Hash::MD5), 16u);
  EXPECT_EQ(digestSize(Hash::SHA256), 32u);
}

TEST(Digest, PiecesGiveTheDigestOfTheWholeAndFinishStartsOver) {
  for (Hash hash : {Hash::MD5, Hash::SHA256}) {
    for (const auto& v : kVectors) {
      Digest d(hash);
      // Uneven pieces across block boundaries, an empty piece among them.
      for (std::size_t at = 0, step = 1; at < v.input.size(); at += step, step = step * 3 % 257 + 1) {
        // The steps go 1, 4, 13, 40, 121, 107 and so on, never 0 and at most 257, so pieces end at
        // varied places within the 64-byte blocks of both hashes. substr() shortens the last
        // piece. For the empty input the loop does not run, and finish() is tested with no update
        // at all.
        d.update(std::string_view(v.input).substr(at, step));
        d.update("");
      }
      std::string whole = hash == Hash::MD5 ? md5(v.input) : sha256(v.input);
      EXPECT_EQ(d.finish(), whole) << v.input.substr(0, 20);
      // Anything left over from the first round would change this second digest.
      d.update("abc");
      EXPECT_EQ(d.finish(), hash == Hash::MD5 ? md5("abc") : sha256("abc")) << "after finish";
    }
  }
}

}  // namespace
}  // namespace platform::crypto
