/*
 * Tests the random bytes, the constant-time comparison and the CRC-64. The random source has no
 * expected output, so its test looks at lengths and repeats, while the other two compare with
 * fixed results.
 */
#include "platform/crypto/crc64.h"
#include "platform/crypto/random.h"

#include <gtest/gtest.h>

#include <set>

namespace platform::crypto {
namespace {

TEST(RandomBytes, GivesTheLengthAskedAndNeverRepeats) {
  EXPECT_EQ(randomBytes(0), "");
  EXPECT_EQ(randomBytes(1000).size(), 1000u);
  std::set<std::string> seen;
  // insert() reports false for a value already in the set. Among 100 draws of 16 bytes a chance
  // repeat is negligible.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(randomBytes(16)).second);
}

TEST(ConstantTimeEqual, ComparesBytesAndLengths) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"tag", "tag", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"tag", "tab", false},
      {"tag", "tags", false},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Crc64, GivesTheCheckValueAndContinuesAcrossPieces) {
  struct Case {
    std::string data;
    std::uint64_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xb90956c775a41001ULL},
      {"a", 0x3420000000000000ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(crc64(c.data), c.crc) << c.data;
  std::string text = "the quick brown fox jumps over the lazy dog";
  // The cuts at 0 and at text.size() leave one side empty, so they also show that an empty piece
  // leaves the checksum unchanged.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(crc64(text.substr(cut), crc64(text.substr(0, cut))), crc64(text)) << cut;
  }
}

}  // namespace
}  // namespace platform::crypto
