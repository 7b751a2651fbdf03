/*
 * Runs the overloads of Assert and the exception class, checking text, carried error and recorded
 * stack. Two helpers in an outside namespace raise from a place whose frame is known, since frames
 * of the module's own raising code are left out of the stack. The order of the catch clauses tells
 * a wrapped error from one raised as it is.
 */
#include "restle/exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

// Outside the module's namespace, so that the first recorded frame is this caller.
namespace caller {
struct Widget {};
// Kept out of line so that it has a frame of its own to be found at the front of the stack.
[[gnu::noinline]] void assertFalse() { restle::Assert(false, "count %d of %s", 3, "x"); }
[[gnu::noinline]] void assertCarried() { restle::Assert(std::runtime_error("disk full")); }
}  // namespace caller

namespace restle {
namespace {

TEST(Assert, PassesForTrueAndForNoError) {
  EXPECT_NO_THROW(Assert(true));
  EXPECT_NO_THROW(Assert(true, "never %d", 1));
  EXPECT_NO_THROW(Assert(nullptr));
  EXPECT_NO_THROW(Assert(std::nullopt));
  EXPECT_NO_THROW(Assert(std::exception_ptr()));
  EXPECT_NO_THROW(Assert(std::optional<std::string>()));
}

TEST(Assert, RaisesTheModulesErrorWithItsText) {
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string text;
  };
  // "100%" comes without arguments and so skips the printf formatting, where a lone percent sign
  // would be a bad format. The int 1 goes to the catch-all template, because an exact template
  // match beats the conversion to bool.
  const Case cases[] = {
      {"false", [] { Assert(false); }, "assertion failed"},
      {"false with a format", [] { Assert(false, "bad %s (%d)", "x", 7); }, "bad x (7)"},
      {"a lone format is used as it is", [] { Assert(false, "100%"); }, "100%"},
      {"an error text", [] { Assert(std::optional<std::string>("no such row")); }, "no such row"},
      {"an error value", [] { Assert(std::invalid_argument("bad arg")); }, "bad arg"},
      {"a raised error", [] { Assert(std::make_exception_ptr(std::out_of_range("range"))); }, "range"},
      {"an int is no condition", [] { Assert(1); }, "assert: expect error or bool, got int"},
      {"a record is no condition", [] { Assert(caller::Widget{}); },
       "assert: expect error or bool, got caller::Widget"},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.what << ": no raise";
    } catch (const exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.what;
      EXPECT_TRUE(e.Err() != nullptr) << c.what;
      EXPECT_FALSE(e.Stack().empty()) << c.what;
    }
  }
}

TEST(Assert, CarriesTheGivenError) {
  try {
    caller::assertCarried();
    FAIL() << "no raise";
  } catch (const exception& e) {
    // If Err() held another type, it would escape this catch and fail the test.
    try {
      std::rethrow_exception(e.Err());
    } catch (const std::runtime_error& inner) {
      EXPECT_STREQ(inner.what(), "disk full");
    }
  }
}

TEST(Assert, RaisesATracedErrorAsItIs) {
  platform::stack::TracedError traced("from below");
  try {
    Assert(traced);
    FAIL() << "no raise";
  } catch (const exception&) {
    FAIL() << "wrapped";
  } catch (const TracedError& e) {
    EXPECT_STREQ(e.what(), "from below");
  }
  try {
    // This exception has no stack when made; Assert records it during the rethrow, so the stack
    // seen below was added on the way.
    Assert(std::make_exception_ptr(exception("own")));
    FAIL() << "no raise";
  } catch (const exception& e) {
    EXPECT_STREQ(e.what(), "own");
    EXPECT_FALSE(e.Stack().empty());
  }
}

TEST(Exception, StackStartsAtTheCallerInShortForm) {
  try {
    caller::assertFalse();
    FAIL() << "no raise";
  } catch (const exception& e) {
    ASSERT_FALSE(e.Stack().empty());
    const std::string& first = e.Stack().front();
    EXPECT_TRUE(first.starts_with("(restle/exception_test.cpp:")) << first;
    EXPECT_NE(first.find(") caller::assertFalse()"), std::string::npos) << first;
    // Error() is the message, then a newline, a tab and the text for each recorded frame.
    std::string expected = "count 3 of x";
    for (const auto& frame : e.Stack()) expected += "\n\t" + frame;
    EXPECT_EQ(e.Error(), expected);
  }
}

TEST(Exception, TraceRecordsOnceAndDescribeReplacesTheText) {
  exception e(std::make_exception_ptr(std::runtime_error("inner")));
  EXPECT_STREQ(e.what(), "inner");
  EXPECT_TRUE(e.Stack().empty());
  EXPECT_EQ(e.Error(), "inner");
  e.Trace();
  auto first = e.Stack();
  ASSERT_FALSE(first.empty());
  e.Trace();
  EXPECT_EQ(e.Stack(), first);
  // Describe changes the text after the trace, and the recorded frames stay.
  e.Describe("outer %d", 2);
  EXPECT_STREQ(e.what(), "outer 2");
  EXPECT_TRUE(e.Error().starts_with("outer 2\n\t"));
}

}  // namespace
}  // namespace restle
