/*
 * Drives Catch with steps and handlers and reads back what was logged. Each test declares a
 * CapturedRecords before the call and then inspects its items: the message, the attributes or the
 * "callstack" lines. The cases follow an error's path through Catch: conversion of the raised
 * value, the handler's say over it, then logging with a stack from the raise or, failing that,
 * from the catch.
 */
#include "logra/catch.h"

#include "logra/assert.h"
#include "logra/test_helpers.h"

#include <gtest/gtest.h>

#include <functional>

namespace caller {
[[gnu::noinline]] void failingStep() {
  logra::Assert(false, "disk full");
  asm volatile("");
}
// std::runtime_error carries no stack, so the record has to fall back on the stack of the catch.
[[gnu::noinline]] void throwsPlainError() {
  throw std::runtime_error("plain");
}
// Catches around a step, the way a background loop guards its pass.
[[gnu::noinline]] void guardedPass(const std::function<void()>& step) {
  // By the time Catch logs, the frames of `step` are unwound; for an error without a stack this
  // function is the innermost frame left once the logra frames are filtered out.
  logra::Catch([&] { step(); }, nullptr, "task", "purge");
  asm volatile("");
}
}  // namespace caller

namespace logra_test {
namespace {

std::vector<std::string> callstackOf(const logra::LogItem& item) {
  auto found = item.Attr.find("callstack");
  // A missing attribute and one that holds no lines both give an empty list, so the callers need a
  // single check.
  if (found == item.Attr.end() || !found->second.lines()) return {};
  return *found->second.lines();
}

TEST(Catch, RaisedTextIsLoggedWithTheStackOfTheRaise) {
  CapturedRecords captured;
  caller::guardedPass(caller::failingStep);
  auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Mesg, "disk full");
  ASSERT_EQ(items[0].Attr.count("task"), 1u);
  EXPECT_EQ(*items[0].Attr.at("task").text(), "purge");
  auto stack = callstackOf(items[0]);
  ASSERT_FALSE(stack.empty());
  EXPECT_NE(stack[0].find(") caller::failingStep()"), std::string::npos) << stack[0];
  EXPECT_NE(stack[0].find("catch_test.cpp:"), std::string::npos) << stack[0];
}

TEST(Catch, ErrorWithoutAStackIsLoggedWithTheStackOfTheCatch) {
  CapturedRecords captured;
  caller::guardedPass(caller::throwsPlainError);
  auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Mesg, "plain");
  auto stack = callstackOf(items[0]);
  ASSERT_FALSE(stack.empty());
  EXPECT_NE(stack[0].find(") caller::guardedPass("), std::string::npos) << stack[0];
}

TEST(Catch, RaisedValuesBecomeErrors) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string message;
  };
  // The two texts and the 42 are no std::exception, so asError wraps each in a traced error; the
  // logic_error passes through unchanged.
  const Case cases[] = {
      {"text", [] { throw "plain text"; }, "plain text"},
      {"std::string", [] { throw std::string("string text\nsecond line"); }, "string text\nsecond line"},
      {"error", [] { throw std::logic_error("logic"); }, "logic"},
      {"other value", [] { throw 42; }, "unknown exception of type int"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so that the count of one holds for this row alone.
    CapturedRecords captured;
    std::exception_ptr error;
    logra::Catch(c.raise, error);
    auto items = captured.items();
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].Mesg, c.message) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(logra::internal::errorText(error), c.message) << c.name;
    EXPECT_FALSE(callstackOf(items[0]).empty()) << c.name;
  }
}

TEST(Catch, Handlers) {
  // A non-null start value, so that an out-parameter left alone can be told from one that was
  // cleared.
  const auto earlier = std::make_exception_ptr(std::runtime_error("earlier"));
  const auto boom = [] { throw std::runtime_error("boom"); };
  const auto quiet = [] {};
  struct Case {
    const char* name;
    // Runs Catch with one kind of handler; returns what the handler holds afterwards, if any.
    std::function<std::string()> run;
    // What `run` must return; empty in the rows whose handler leaves nothing to look at.
    std::string handlerSees;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"none, raise", [&] { logra::Catch(boom, nullptr); return std::string(); }, "", {"boom"}},
      {"none, no raise", [&] { logra::Catch(quiet, nullptr); return std::string(); }, "", {}},
      {"none, short form", [&] { logra::Catch(boom); return std::string(); }, "", {"boom"}},
      {"out-parameter, raise",
       [&] {
         // `auto` drops the const of `earlier`; a const std::exception_ptr is no valid handler and
         // would not compile.
         auto out = earlier;
         logra::Catch(boom, out);
         return logra::internal::errorText(out);
       },
       "boom", {"boom"}},
      {"out-parameter, no raise keeps the earlier error",
       [&] {
         auto out = earlier;
         logra::Catch(quiet, out);
         return out == earlier ? std::string("unchanged") : logra::internal::errorText(out);
       },
       "unchanged", {}},
      {"pointer out-parameter",
       [&] {
         std::exception_ptr out;
         logra::Catch(boom, &out);
         return logra::internal::errorText(out);
       },
       "boom", {"boom"}},
      {"function sees the error and keeps it",
       [&] {
         std::string seen;
         logra::Catch(boom, [&](std::exception_ptr e) {
           seen = logra::internal::errorText(e);
           // Returning the error keeps it, so it is logged after the handler has run.
           return e;
         });
         return seen;
       },
       "boom", {"boom"}},
      {"function returning no error logs nothing",
       [&] {
         logra::Catch(boom, [](std::exception_ptr) { return std::exception_ptr(); });
         return std::string();
       },
       "", {}},
      {"function called without a raise",
       [&] {
         // The start value tells a handler that never ran from one that ran with a null pointer.
         std::string seen = "not called";
         logra::Catch(quiet, [&](std::exception_ptr e) {
           seen = e ? "an error" : "no error";
           return e;
         });
         return seen;
       },
       "no error", {}},
      {"function replaces the error",
       [&] {
         logra::Catch(boom, [](std::exception_ptr) { return std::make_exception_ptr(std::runtime_error("wrapped")); },
                      "step", 3);
         return std::string();
       },
       "", {"wrapped"}},
      {"function raises an error without a raise",
       [&] {
         // Nothing was raised, yet the handler's result becomes the error and is logged.
         logra::Catch(quiet, [](std::exception_ptr) { return std::make_exception_ptr(std::runtime_error("late")); });
         return std::string();
       },
       "", {"late"}},
  };
  for (const auto& c : cases) {
    CapturedRecords captured;
    EXPECT_EQ(c.run(), c.handlerSees) << c.name;
    std::vector<std::string> logged;
    for (const auto& item : captured.items()) logged.push_back(item.Mesg);
    // Whole lists are compared, so an extra record fails as well as a missing one.
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

TEST(Catch, InACatchBlock) {
  CapturedRecords captured;
  bool after = false;
  try {
    throw std::runtime_error("in block");
  } catch (...) {
    logra::Catch(std::current_exception(), nullptr, "order", 7);
  }
  // Reached only if Catch returned normally from the block above.
  after = true;
  logra::Catch(std::exception_ptr());  // nothing raised: nothing logged
  EXPECT_TRUE(after);
  auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Mesg, "in block");
  EXPECT_EQ(*items[0].Attr.at("order").text(), "7");
}

TEST(Catch, MessagePlaceholdersAreNotFilled) {
  CapturedRecords captured;
  // An attribute named x is given, yet {{x}} stays in the message.
  logra::Catch([] { throw std::runtime_error("bad {{x}}"); }, nullptr, "x", 1);
  auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Mesg, "bad {{x}}");
  EXPECT_EQ(*items[0].Attr.at("x").text(), "1");
}

TEST(Catch, HandlerRaiseLeavesCatch) {
  CapturedRecords captured;
  EXPECT_THROW(logra::Catch([] { throw std::runtime_error("first"); },
                            [](std::exception_ptr) -> std::exception_ptr { throw std::logic_error("second"); }),
               std::logic_error);
  // The handler runs before the logging step, so its raise leaves neither "first" nor "second" in
  // the records.
  EXPECT_TRUE(captured.items().empty());
}

}  // namespace
}  // namespace logra_test
