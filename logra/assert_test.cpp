/*
 * Runs Assert over the kinds of value it tells apart and checks what comes out. A table of
 * closures goes through raisedBy, which turns a raise into its text and a traced flag. Two further
 * tests check that a held exception is rethrown as the same object, and that a recorded stack
 * begins at the function that called Assert.
 */
#include "logra/assert.h"

#include "logra/callstack.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace caller {
int checkLine = 0;
// Kept out of line so that the stack holds a frame named caller::checkThing(int).
[[gnu::noinline]] void checkThing(int rows) {
  // Gives the line of the Assert, which must stay directly below: a line put between them would
  // make the stack test look for the wrong one.
  checkLine = __LINE__ + 1;
  logra::Assert(rows == 1, "expected one row, got %d", rows);
  asm volatile("");
}
}  // namespace caller

namespace logra_test {
namespace {

// What `run` raised: its text, and whether it was a traced error; nothing when it returned.
struct Raised {
  std::string text;
  bool traced;
  bool operator==(const Raised&) const = default;
};
std::optional<Raised> raisedBy(const std::function<void()>& run) {
  try {
    run();
  } catch (const platform::stack::TracedError& e) {
    return Raised{e.what(), true};
  } catch (const std::exception& e) {
    return Raised{e.what(), false};
  }
  return std::nullopt;
}

TEST(Assert, ByKindOfValue) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::optional<Raised> raised;
  };
  // A lone text is passed on unformatted, so "rate %d%%" keeps both percent signs. With "got %d"
  // and "x" the formatting fails and the bare format becomes the message. Held and passed
  // exceptions come out untraced, since Assert throws them without wrapping.
  const Case cases[] = {
      {"true returns", [] { logra::Assert(true); }, std::nullopt},
      {"true with text returns", [] { logra::Assert(1 < 2, "never"); }, std::nullopt},
      {"false", [] { logra::Assert(false); }, Raised{"assertion failed", true}},
      {"false with text", [] { logra::Assert(false, "disk full"); }, Raised{"disk full", true}},
      {"single text is not a format", [] { logra::Assert(false, "rate %d%%"); }, Raised{"rate %d%%", true}},
      {"false with format", [] { logra::Assert(false, "got %d of %s", 3, "x"); }, Raised{"got 3 of x", true}},
      {"bad format keeps the text", [] { logra::Assert(false, "got %d", "x"); }, Raised{"got %d", true}},
      {"no error", [] { logra::Assert(nullptr); }, std::nullopt},
      {"null exception_ptr", [] { logra::Assert(std::exception_ptr()); }, std::nullopt},
      {"exception_ptr raised", [] { logra::Assert(std::make_exception_ptr(std::runtime_error("io"))); },
       Raised{"io", false}},
      {"exception object raised", [] { logra::Assert(std::out_of_range("range")); }, Raised{"range", false}},
      {"clear error_code", [] { logra::Assert(std::error_code()); }, std::nullopt},
      {"error_code", [] { logra::Assert(std::make_error_code(std::errc::no_such_file_or_directory)); },
       Raised{"No such file or directory", true}},
      {"integer", [] { logra::Assert(42); }, Raised{"logra.Assert: expect <error> or <bool>, got <int>", true}},
      {"unsigned", [] { logra::Assert(42u); },
       Raised{"logra.Assert: expect <error> or <bool>, got <unsigned int>", true}},
      {"text", [] { logra::Assert(std::string("x")); },
       Raised{"logra.Assert: expect <error> or <bool>, got <std::string>", true}},
      {"pointer", [] { logra::Assert(static_cast<const int*>(nullptr)); },
       Raised{"logra.Assert: expect <error> or <bool>, got <int const*>", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raisedBy(c.run), c.raised) << c.name;
  }
}

TEST(Assert, RaisesTheVeryErrorHeld) {
  auto held = std::make_exception_ptr(std::runtime_error("held"));
  try {
    logra::Assert(held);
    FAIL() << "no raise";
  } catch (...) {
    // Equal pointers mean the same exception object; a copy with the same text would fail here.
    EXPECT_EQ(std::current_exception(), held);
  }
}

TEST(Assert, StackStartsAtTheCaller) {
  try {
    caller::checkThing(2);
    FAIL() << "no raise";
  } catch (const platform::stack::TracedError& e) {
    EXPECT_STREQ(e.what(), "expected one row, got 2");
    auto stack = logra::Callstack(e);
    ASSERT_FALSE(stack.empty());
    EXPECT_NE(stack[0].find("assert_test.cpp:" + std::to_string(caller::checkLine) + ") caller::checkThing(int)"),
              std::string::npos)
        << stack[0];
    // The stack as the error itself records it also starts there.
    auto frames = e.frames();
    ASSERT_FALSE(frames.empty());
    // These frames have not gone through the filter of Callstack, so the frame of raiseAssertion
    // must already be missing from the capture.
    EXPECT_EQ(frames[0].function, "caller::checkThing(int)");
  }
}

}  // namespace
}  // namespace logra_test
