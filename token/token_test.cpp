/*
 * Exercises the process-wide token functions, first in a child process where Start has not run,
 * then through one module's successive states: random key, installed key, revoked token, fresh
 * key. The second test's steps depend on their order, because key and revoked set persist between
 * calls.
 */
#include "token/token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace token {
namespace {

using namespace std::chrono_literals;

TEST(TokenModuleDeathTest, RefusesUseBeforeStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this test alone, so nothing has started the module there.
  EXPECT_EXIT(
      {
        try {
          Verify("00");
        } catch (const platform::stack::TracedError& e) {
          // The death test matches its pattern against the child's stderr; status 3 tells this
          // error from a Verify that returns, which exits 0.
          std::cerr << e.what();
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "token module used before token::Start\\(\\)");
}

TEST(TokenModule, StartsWithARandomKeyThatInitReplaces) {
  Start();
  Start();  // a second start changes nothing
  auto expiry = std::chrono::system_clock::now() + 720h;
  auto early = New(42, expiry);
  EXPECT_EQ(Verify(early), 42u);

  Init("0123456789abcdef");
  EXPECT_THROW(Inspect(early), TokenError);
  // Bit 46 shows that an id wider than 32 bits survives the round trip.
  auto t = New((std::uint64_t{1} << 46) | 7, expiry);
  EXPECT_EQ(t.size(), 76u);
  EXPECT_EQ(Inspect(t).id, (std::uint64_t{1} << 46) | 7);

  Revoke(t);
  try {
    Verify(t);
    FAIL() << "a revoked token was accepted";
  } catch (const TokenError& e) {
    EXPECT_STREQ(e.what(), "revoked token");
  }

  RevokeAll();
  try {
    Verify(t);
    FAIL() << "a token of the old key was accepted";
  } catch (const TokenError& e) {
    EXPECT_STREQ(e.what(), "corrupted token");
  }
  EXPECT_THROW(Init("short"), platform::stack::TracedError);
}

}  // namespace
}  // namespace token
