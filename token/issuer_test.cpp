/*
 * Tests the token authority with a clock moved by hand, so expiry is checked without waiting.
 * Fixed seeds let a test open a token with another issuer or look inside it with gcmOpen. The
 * sweeper runs on a thread of its own, so tests that depend on what it dropped order their steps
 * by what Revoke and SettleSweeper guarantee on return.
 */
#include "token/issuer.h"

#include "platform/encoding/hex.h"
#include "token/gcm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace token {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Used as 16 raw characters, not as hexadecimal digits that would decode to 8 bytes.
const std::string kSeed = "0123456789abcdef";
const std::string kOtherSeed = "fedcba9876543210";
constexpr std::uint64_t kUserId = (std::uint64_t{1} << 46) | 0x12345678ull;  // role bit 46, session id
constexpr std::uint64_t kSystemId = (std::uint64_t{0xffffff} << 40) | 0x0123456789ull;

// A clock the test moves by hand; the sweeper thread reads it too.
class FakeClock {
 public:
  // The time is held as a plain tick count because that fits an atomic, which lets the test
  // advance it while the sweeper reads.
  explicit FakeClock(system_clock::time_point start) : ns_(start.time_since_epoch().count()) {}
  system_clock::time_point now() const { return system_clock::time_point(system_clock::duration(ns_.load())); }
  void advance(system_clock::duration d) { ns_ += d.count(); }
  Issuer::Clock clock() {
    // Captures `this`, so the FakeClock has to outlive every issuer given the function.
    return [this] { return now(); };
  }

 private:
  std::atomic<system_clock::rep> ns_;
};

class IssuerTest : public ::testing::Test {
 protected:
  // Declared before `issuer` and therefore destroyed after it, when the sweeper no longer reads
  // the clock.
  FakeClock fake{system_clock::time_point(1'700'000'000s)};
  Issuer issuer{fake.clock()};
};

// Returns the text of a TokenError, or an empty string when the call succeeds. Other exceptions
// pass through and fail the test.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const TokenError& e) {
    return e.what();
  }
  return "";
}

std::string inspectError(const Issuer& issuer, const std::string& t) {
  return errorOf([&] { issuer.Inspect(t); });
}

std::string verifyError(const Issuer& issuer, const std::string& t) {
  return errorOf([&] { issuer.Verify(t); });
}

TEST_F(IssuerTest, RoundTripsIdsAndTheirLengths) {
  // The length is 2 * (12 + 4 + n + 16) digits for an id of n bytes, or 64 + 2n. Id 0x01000001
  // needs 4 bytes and gives 72; an id whose highest bit is 40 or 46 needs 6 and gives 76.
  struct Case {
    const char* name;
    std::uint64_t id;
    std::size_t length;
  } cases[] = {
      {"zero", 0, 64},
      {"one byte", 0xff, 66},
      {"two bytes", 0x100, 68},
      {"inner zero byte kept", 0x01000001, 72},
      {"first role bit", std::uint64_t{1} << 40, 76},
      {"user with bit 46", kUserId, 76},
      {"all role bits", kSystemId, 80},
      {"top byte only", std::uint64_t{1} << 56, 80},
      {"all ones", ~std::uint64_t{0}, 80},
  };
  auto expiry = fake.now() + 720h;
  for (const auto& c : cases) {
    auto t = issuer.New(c.id, expiry);
    EXPECT_EQ(t.size(), c.length) << c.name;
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
    auto contents = issuer.Inspect(t);
    EXPECT_EQ(contents.id, c.id) << c.name;
    EXPECT_EQ(contents.expiry, std::chrono::floor<std::chrono::seconds>(expiry)) << c.name;
    EXPECT_EQ(issuer.Verify(t), c.id) << c.name;
  }
}

TEST_F(IssuerTest, EveryTokenHasItsOwnNonce) {
  auto expiry = fake.now() + 1h;
  EXPECT_NE(issuer.New(kUserId, expiry), issuer.New(kUserId, expiry));
}

TEST_F(IssuerTest, ExpiryIsKeptInWholeSeconds) {
  // 90.7 seconds ahead must come back as 90, rounded down and not to the nearest second.
  auto expiry = fake.now() + 90s + 700ms;
  auto contents = issuer.Inspect(issuer.New(7, expiry));
  EXPECT_EQ(contents.expiry, std::chrono::floor<std::chrono::seconds>(fake.now() + 90s));
}

TEST_F(IssuerTest, LayoutIsNonceThenSealedExpiryAndTrimmedId) {
  issuer.Init(kSeed);
  auto t = issuer.New(0x0a0b0c, system_clock::time_point(0x01020304s));
  auto raw = platform::encoding::hexDecode(t);
  ASSERT_TRUE(raw);
  Key key;
  std::copy(kSeed.begin(), kSeed.end(), key.begin());
  auto plain = gcmOpen(key, *raw);
  ASSERT_TRUE(plain);
  // Expiry 0x01020304 and id 0x0a0b0c, both with the lowest byte first and the id without its
  // leading zero bytes.
  EXPECT_EQ(*plain, std::string("\x04\x03\x02\x01\x0c\x0b\x0a", 7));
}

TEST_F(IssuerTest, PayloadsSealedElsewhereAreReadByTheLayout) {
  issuer.Init(kSeed);
  Key key;
  std::copy(kSeed.begin(), kSeed.end(), key.begin());
  auto seal = [&](const std::string& plain) { return platform::encoding::hexEncode(gcmSeal(key, plain)); };
  // Bytes beyond the eighth id byte are ignored; a payload without a whole expiry is corrupt.
  auto longer = issuer.Inspect(seal(std::string("\x00\x00\x00\x80\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 14)));
  // The 14 bytes split into 4 for the expiry, 8 for the id and 2 left over, 09 and 0a.
  EXPECT_EQ(longer.id, 0x0807060504030201ull);
  // 0x80000000 does not fit a signed 32-bit number, so this fails if the expiry is ever read as
  // signed.
  EXPECT_EQ(longer.expiry.time_since_epoch(), std::chrono::seconds(0x80000000ll));
  // These payloads are sealed under the right key and do open; only their length makes them
  // corrupt.
  EXPECT_EQ(inspectError(issuer, seal(std::string("\x01\x02\x03", 3))), "corrupted token");
  EXPECT_EQ(inspectError(issuer, seal("")), "corrupted token");
}

TEST_F(IssuerTest, DefectiveTextsAreCorrupted) {
  auto good = issuer.New(kUserId, fake.now() + 1h);
  Issuer stranger;
  // Each row breaks one thing. Replacing the first digit by "g" keeps the length even, so the
  // digit alone is at fault. 54 digits are 27 bytes, one fewer than nonce and tag need.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"odd length", good.substr(1)},
      {"not a hex digit", "g" + good.substr(1)},
      {"blank appended", good + " "},
      {"prefixed 0x", "0x" + good},
      {"11 bytes", good.substr(0, 22)},
      {"nonce only", good.substr(0, 24)},
      {"shorter than a tag", good.substr(0, 54)},
      {"last byte cut", good.substr(0, good.size() - 2)},
      {"byte appended", good + "00"},
      {"another key", stranger.New(kUserId, fake.now() + 1h)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inspectError(issuer, c.text), "corrupted token") << c.name;
    EXPECT_EQ(verifyError(issuer, c.text), "corrupted token") << c.name;
  }
}

// Covers nonce, cipher text and tag, since every position is tried, for ids of 0, 6 and 8 bytes.
TEST_F(IssuerTest, ChangingAnyDigitCorruptsTheToken) {
  for (std::uint64_t id : {std::uint64_t{0}, kUserId, kSystemId}) {
    auto t = issuer.New(id, fake.now() + 1h);
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Flipping the lowest or the highest bit of a digit always gives another digit from 0 to 15,
      // so the text still decodes and the refusal must come from the tag.
      for (int flip : {1, 8}) {
        auto tampered = t;
        int digit = tampered[i] <= '9' ? tampered[i] - '0' : tampered[i] - 'a' + 10;
        tampered[i] = "0123456789abcdef"[digit ^ flip];
        EXPECT_EQ(inspectError(issuer, tampered), "corrupted token") << "length " << t.size() << " position " << i;
      }
    }
  }
}

TEST_F(IssuerTest, UpperCaseOpensAndSharesTheRevocation) {
  auto lower = issuer.New(kUserId, fake.now() + 1h);
  auto upper = lower;
  // toupper is undefined for negative values, hence the cast.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(issuer.Verify(upper), kUserId);

  // Revoked in one case and checked in the other, both ways round, since the set is keyed by the
  // lowercase text.
  issuer.Revoke(lower);
  EXPECT_EQ(inspectError(issuer, upper), "revoked token");

  auto other = issuer.New(kSystemId, fake.now() + 1h);
  auto otherUpper = other;
  for (auto& c : otherUpper) c = char(std::toupper(static_cast<unsigned char>(c)));
  issuer.Revoke(otherUpper);
  EXPECT_EQ(inspectError(issuer, other), "revoked token");
}

TEST_F(IssuerTest, VerifyRefusesOnlyAfterTheExpiry) {
  // The checkers below have to open this token, so all of them share the seed.
  issuer.Init(kSeed);
  auto expiry = fake.now() + 10s;
  auto t = issuer.New(kUserId, expiry);
  struct Case {
    const char* name;
    system_clock::duration after;  // time of the check relative to the expiry
    const char* error;
  } cases[] = {
      {"a second before", -1s, ""},
      {"at the expiry", 0s, ""},
      {"a millisecond after", 1ms, "expired token"},
      {"a second after", 1s, "expired token"},
      {"a day after", 24h, "expired token"},
  };
  for (const auto& c : cases) {
    // Each row gets an issuer with a clock of its own, set relative to the expiry, so the rows do
    // not depend on each other.
    FakeClock at(expiry + c.after);
    Issuer checker(at.clock());
    checker.Init(kSeed);
    EXPECT_EQ(verifyError(checker, t), c.error) << c.name;
    EXPECT_EQ(checker.Inspect(t).id, kUserId) << c.name << ": Inspect ignores the clock";
  }
  // One second past the 10 second expiry.
  fake.advance(11s);
  try {
    issuer.Verify(t);
    FAIL() << "an expired token was accepted";
  } catch (const TokenError& e) {
    EXPECT_STREQ(e.what(), "expired token");
    EXPECT_EQ(e.id(), kUserId);
  }
}

TEST_F(IssuerTest, RevokedUntilExpiryThenSwept) {
  auto revoked = issuer.New(kUserId, fake.now() + 60s);
  issuer.Revoke(revoked);
  EXPECT_EQ(inspectError(issuer, revoked), "revoked token");
  EXPECT_EQ(verifyError(issuer, revoked), "revoked token");
  issuer.Revoke(revoked);  // a second revocation changes nothing

  // Later revocations wake the sweeper; the unexpired entry stays.
  for (int i = 0; i < 3; ++i) issuer.Revoke(issuer.New(i, fake.now() + 1h));
  EXPECT_EQ(inspectError(issuer, revoked), "revoked token");

  // Past its expiry it is still refused until a revocation wakes the sweeper; the walk woken by
  // the last revocation must be over before the clock moves, or it could drop the entry now.
  issuer.SettleSweeper();
  // 61 seconds pass the 60 second expiry of `revoked` but not that of the three others.
  fake.advance(61s);
  EXPECT_EQ(inspectError(issuer, revoked), "revoked token");
  // Not even hexadecimal: Revoke takes any text, and all that matters here is that it wakes the
  // sweeper.
  issuer.Revoke("anything");
  // The sweeper takes the next wake-up only after it has walked the set for the previous one.
  issuer.Revoke("anything else");
  issuer.SettleSweeper();
  // Inspect ignores the clock, so its success proves that the entry is gone and not merely that
  // the error changed.
  EXPECT_EQ(issuer.Inspect(revoked).id, kUserId);
  EXPECT_EQ(verifyError(issuer, revoked), "expired token");
}

TEST_F(IssuerTest, SweeperDropsEntriesThatNoLongerOpen) {
  issuer.Init(kSeed);
  auto t = issuer.New(kUserId, fake.now() + 1h);
  issuer.Revoke(t);
  // Under the other key `t` no longer opens, so its entry may be dropped an hour before the token
  // expires.
  issuer.Init(kOtherSeed);
  EXPECT_EQ(inspectError(issuer, t), "corrupted token");
  issuer.Revoke("x");
  // Returns only after the walk woken by "x" is over, so `t` is dropped while the other key is
  // still in place. Restoring the seed earlier could let that walk open `t` and keep it.
  issuer.Revoke("y");
  issuer.Init(kSeed);
  EXPECT_EQ(issuer.Verify(t), kUserId);
}

TEST_F(IssuerTest, InitTakesExactlySixteenBytes) {
  auto before = issuer.New(kUserId, fake.now() + 1h);
  // The lengths next to 16 on both sides, the empty seed and a doubled one.
  for (std::size_t size : {0, 15, 17, 32}) {
    try {
      issuer.Init(std::string(size, 'k'));
      FAIL() << size << " bytes accepted";
    } catch (const platform::stack::TracedError& e) {
      EXPECT_STREQ(e.what(), "length of seed must be 16 bytes") << size;
    }
    // `before` was sealed under the random starting key, which cannot be set again, so its
    // acceptance shows the key was left alone.
    EXPECT_EQ(issuer.Verify(before), kUserId) << size << ": the key stayed";
  }
  issuer.Init(kSeed);
  EXPECT_EQ(inspectError(issuer, before), "corrupted token");
}

TEST_F(IssuerTest, TheSameSeedOpensTokensOfAnotherProcess) {
  issuer.Init(kSeed);
  auto t = issuer.New(kSystemId, fake.now() + 1h);
  // Stands in for a restarted process: it begins with a random key and opens the token only once
  // it has the seed.
  Issuer restarted(fake.clock());
  EXPECT_EQ(inspectError(restarted, t), "corrupted token");
  restarted.Init(kSeed);
  EXPECT_EQ(restarted.Verify(t), kSystemId);
}

TEST_F(IssuerTest, InitKeepsRevocationsAndRevokeAllClearsThem) {
  issuer.Init(kSeed);
  auto t = issuer.New(kUserId, fake.now() + 1h);
  issuer.Revoke(t);
  issuer.Init(kSeed);
  EXPECT_EQ(inspectError(issuer, t), "revoked token");

  issuer.RevokeAll();
  EXPECT_EQ(inspectError(issuer, t), "corrupted token");
  // Brings the old key back so that the token opens again; only an entry left in the set could
  // refuse it now.
  issuer.Init(kSeed);
  EXPECT_EQ(issuer.Verify(t), kUserId) << "the revoked set was not emptied";
}

TEST_F(IssuerTest, ConcurrentUseKeepsEveryAnswerRight) {
  issuer.Init(kSeed);
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kRounds; ++i) {
        // The thread number sits above bit 40 and the round below it, so no two tokens carry the
        // same id.
        std::uint64_t id = (std::uint64_t(n) << 40) | std::uint64_t(i);
        auto t = issuer.New(id, fake.now() + 1h);
        if (issuer.Verify(t) != id) ++wrong;
        // Rounds 0, 10, 20 and so on, 20 per thread, so revocations and sweeps run alongside the
        // other calls.
        if (i % 10 == 0) {
          issuer.Revoke(t);
          if (inspectError(issuer, t) != "revoked token") ++wrong;
        }
        // Replaces the key by an equal one at rounds 0, 50, 100 and 150, so a torn read of the key
        // would show up as a wrong answer.
        if (n == 0 && i % 50 == 0) issuer.Init(kSeed);  // same key: nothing may change
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read after every thread has been joined, so the count is final.
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace token
