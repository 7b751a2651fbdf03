/*
 * Checks the random identities by their shape and by the absence of repeats, and the seeded
 * generator against exact values. The generator tests rely on its whole state being one integer,
 * so equal seeds must give equal streams however the reads are cut up.
 */
#include "kestlib/rand.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace kestlib {
namespace {

// True for an empty text as well, so callers check the length separately.
bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(CreateIdent, KindLeadsThirtyTwoLowercaseDigits) {
  struct Case {
    std::uint8_t kind;
    const char* prefix;
  } cases[] = {{255, "ff"}, {3, "03"}, {0, "00"}, {0xa0, "a0"}};
  // 3 and 0 need their leading zero kept, and 0xa0 and 255 have the top bit set, which must not
  // spill into further digits.
  for (const auto& c : cases) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      std::string ident = createIdent(c.kind);
      ASSERT_EQ(ident.size(), 32u) << ident;
      EXPECT_TRUE(isLowerHex(ident)) << ident;
      EXPECT_EQ(ident.substr(0, 2), c.prefix) << ident;
      seen.insert(ident);
    }
    // 120 random bits: a repeat within 50 draws means the bytes are not random.
    EXPECT_EQ(seen.size(), 50u) << "kind " << int(c.kind);
  }
}

TEST(Uuid, GivesTheAskedCount) {
  for (std::size_t n : {0u, 1u, 16u, 1000u}) EXPECT_EQ(uuid(n).size(), n);
  // Sixteen zero bytes out of a working source are as good as impossible.
  EXPECT_NE(uuid(16), std::string(16, '\0'));
}

TEST(Prng, SeedZeroGivesTheKnownSequence) {
  auto gen = NewPRNG(0);
  std::array<std::uint8_t, 6> bytes{};
  EXPECT_EQ(gen.Read(bytes), 6u);
  // From seed 0 the first state is 12345, and 12345 / 2^31 * 256 truncates to 0. The second state
  // modulo 2^31 is 1406932606, which gives 167.
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 6>{0, 167, 78, 172, 27, 132}));

  EXPECT_DOUBLE_EQ(NewPRNG(0).Next(), 12345.0 / 2147483648.0);
}

TEST(Prng, NextStaysInUnitIntervalAndMatchesTheStateFormula) {
  // The value is (state mod 2^31) / 2^31 of the state after the step, wrapping modulo 2^64.
  struct Case {
    const char* name;
    std::uint64_t seed;
  } cases[] = {{"zero", 0}, {"one", 1}, {"top", ~std::uint64_t{0}}, {"high bit", std::uint64_t{1} << 63}};
  for (const auto& c : cases) {
    auto gen = NewPRNG(c.seed);
    std::uint64_t state = c.seed;
    for (int i = 0; i < 1000; ++i) {
      state = state * 1103515245u + 12345u;
      double value = gen.Next();
      ASSERT_GE(value, 0.0) << c.name;
      ASSERT_LT(value, 1.0) << c.name;
      // 2^31 divides 2^64, so the wrap of the state leaves this remainder unchanged. Exact
      // equality holds because a 31-bit integer divided by a power of two loses nothing in a
      // double.
      ASSERT_EQ(value, static_cast<double>(state % (std::uint64_t{1} << 31)) / 2147483648.0) << c.name << " step " << i;
    }
  }
}

TEST(Prng, SameSeedSameBytesOtherSeedOtherBytes) {
  std::vector<std::uint8_t> a(256), b(256), other(256);
  auto first = NewPRNG(0x1234567890abcdef);
  auto second = NewPRNG(0x1234567890abcdef);
  auto third = NewPRNG(0x1234567890abcdee);
  first.Read(a);
  second.Read(b);
  third.Read(other);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);

  // Reading in pieces gives the same stream as one read.
  auto pieces = NewPRNG(0x1234567890abcdef);
  std::vector<std::uint8_t> joined;
  // The sizes add up to the 256 bytes of `a`; the empty piece must not use up a step.
  for (std::size_t size : {1u, 0u, 7u, 248u}) {
    std::vector<std::uint8_t> part(size);
    EXPECT_EQ(pieces.Read(part), size);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, a);
}

TEST(Prng, EmptyReadLeavesTheStateAlone) {
  auto gen = NewPRNG(42);
  auto untouched = NewPRNG(42);
  std::span<std::uint8_t> empty;
  EXPECT_EQ(gen.Read(empty), 0u);
  EXPECT_EQ(gen.Next(), untouched.Next());
}

}  // namespace
}  // namespace kestlib
