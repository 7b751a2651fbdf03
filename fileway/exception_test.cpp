/*
 * Checks that a failed Assert raises an exception whose stack begins at the failing step, and that
 * allege makes one from a standard error or a foreign value. Error() is the message followed by
 * stack lines, which vary, so only its first 16 characters are compared.
 */
#include "fileway/exception.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Kept out of line so that it has a stack frame of its own; inlined, its name could be missing
// from the front entry the test searches.
[[gnu::noinline]] void failingStep() { fileway::Assert(false, "step %d failed", 3); }

TEST(Traced, AssertRaisesWithCallerLinesOfTheRaise) {
  try {
    failingStep();
    FAIL() << "no raise";
  } catch (...) {
    auto e = fileway::allege(std::current_exception());
    ASSERT_NE(e, nullptr);
    ASSERT_FALSE(e->Stack().empty());
    EXPECT_EQ(e->Stack().front().rfind("(fileway/exception_test.cpp:", 0), 0u) << e->Stack().front();
    EXPECT_NE(e->Stack().front().find("failingStep"), std::string::npos) << e->Stack().front();
    EXPECT_EQ(e->Error().substr(0, 16), "step 3 failed\n\t(");
    auto before = e->Stack();
    e->Trace();
    EXPECT_EQ(e->Stack(), before) << "a second Trace keeps the first record";
    e->Describe("described %s", "here");
    EXPECT_EQ(e->Error().substr(0, 16), "described here\n\t");
  }
}

TEST(Traced, AllegeWrapsEveryRaisedValue) {
  struct Case {
    const char* name;
    std::exception_ptr raised;
    const char* text;
  } cases[] = {
      {"an error", std::make_exception_ptr(std::runtime_error("plain")), "plain"},
      {"a foreign value", std::make_exception_ptr(42), "unknown error"},
  };
  for (const auto& c : cases) {
    auto e = fileway::allege(c.raised);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_STREQ(e->what(), c.text) << c.name;
    EXPECT_EQ(e->Err(), c.raised) << c.name;
  }
  EXPECT_EQ(fileway::allege(nullptr), nullptr);
  EXPECT_NO_THROW(fileway::Assert(true));
  // A default error_code holds 0, which means success, so nothing is raised.
  EXPECT_NO_THROW(fileway::Assert(std::error_code()));
  EXPECT_THROW(fileway::Assert(std::make_error_code(std::errc::no_such_file_or_directory), "open %s", "x"),
               fileway::exception);
}

}  // namespace
