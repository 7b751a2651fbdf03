/*
 * Checks gcmOpen against fixed vectors and then gcmSeal against gcmOpen, so that a mistake shared
 * by both cannot hide in a round trip.
 */
#include "token/gcm.h"

#include "platform/encoding/hex.h"

#include <gtest/gtest.h>

namespace token {
namespace {

TEST(Gcm, OpensPublishedVectors) {
  // The first two published AES-128-GCM test vectors (McGrew and Viega): zero key, zero nonce.
  Key zero{};
  // The 24 zero digits are the 12-byte nonce that precedes cipher text and tag.
  auto sealed = [](const char* hex) { return *platform::encoding::hexDecode(std::string(24, '0') + hex); };
  auto empty = gcmOpen(zero, sealed("58e2fccefa7e3061367f1d57a4e7455a"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto block = gcmOpen(zero, sealed("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, std::string(16, '\0'));
  // Only the tag's last digit differs, f to e, and that must be enough to refuse.
  EXPECT_FALSE(gcmOpen(zero, sealed("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bdde")));
}

TEST(Gcm, SealsUnderTheKeyWithAFreshNonce) {
  Key key = randomKey();
  auto first = gcmSeal(key, "payload");
  auto second = gcmSeal(key, "payload");
  EXPECT_EQ(first.size(), kNonceSize + 7 + kTagSize);
  EXPECT_NE(first.substr(0, kNonceSize), second.substr(0, kNonceSize));
  EXPECT_EQ(gcmOpen(key, first), "payload");
  EXPECT_FALSE(gcmOpen(randomKey(), first));
  // 27 bytes, one short of nonce plus tag.
  EXPECT_FALSE(gcmOpen(key, first.substr(0, kNonceSize + kTagSize - 1)));
}

}  // namespace
}  // namespace token
