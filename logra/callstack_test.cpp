/*
 * Checks the name scan and the frame filter on fixed demangled names, then both Callstack
 * overloads on real stacks. The real stacks come from small functions in namespace caller, kept
 * out of line so that each has a frame of its own whose name and position the tests can look for.
 */
#include "logra/callstack.h"

#include <gtest/gtest.h>

// Outside the module's namespace: the module's own frames are never listed.
namespace caller {
[[gnu::noinline]] std::vector<std::string> inner() {
  auto stack = logra::Callstack();
  asm volatile("");  // keeps the call from becoming a jump
  return stack;
}
[[gnu::noinline]] std::vector<std::string> outer() {
  auto stack = inner();
  asm volatile("");
  return stack;
}
// Nothing passes a trace here, so the error records its own stack, which has to begin at this
// function.
[[gnu::noinline]] void raiseHere() { throw platform::stack::TracedError("x"); }
}  // namespace caller

namespace logra_test {
namespace {

TEST(QualifiedName, DropsTheReturnTypeOfTemplates) {
  struct Case {
    std::string function;
    std::string expected;
  };
  // In "(anonymous namespace)::g()" the first '(' stands at index 0 and only raises the depth, so
  // the blank inside moves nothing and the name starts at 0. In "caller::inner[abi:cxx11]()" the
  // '(' after ']' counts as the start of the parameters.
  const Case cases[] = {
      {"logra::Assert(bool)", "logra::Assert(bool)"},
      {"void logra::Assert<int>(int const&)", "logra::Assert<int>(int const&)"},
      {"decltype (({parm#1})()) std::__invoke_impl<void, F&>(std::__invoke_other, F&)",
       "std::__invoke_impl<void, F&>(std::__invoke_other, F&)"},
      {"caller::f(int, logra::Bytes)", "caller::f(int, logra::Bytes)"},
      {"logra::Bytes caller::make<int>()", "caller::make<int>()"},
      {"(anonymous namespace)::g()", "(anonymous namespace)::g()"},
      {"std::function<void ()>::operator()() const", "std::function<void ()>::operator()() const"},
      {"svc::T::TestBody()::{lambda()#1}::operator()() const", "svc::T::TestBody()::{lambda()#1}::operator()() const"},
      {"bool svc::operator< <int>(svc::A<int> const&)", "svc::operator< <int>(svc::A<int> const&)"},
      {"std::unique_ptr<int>::operator->() const", "std::unique_ptr<int>::operator->() const"},
      {"caller::inner[abi:cxx11]()", "caller::inner[abi:cxx11]()"},
      {"std::string svc::name[abi:cxx11]<int>()", "svc::name[abi:cxx11]<int>()"},
      {"svc::A::operator bool() const", "svc::A::operator bool() const"},
      {"main", "main"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logra::internal::qualifiedName(c.function), c.expected) << c.function;
  }
}

TEST(SkippedFrame, RunTimeAndModuleFrames) {
  struct Case {
    std::string function;
    bool skipped;
  };
  // Only the start of the qualified name counts for the module's frames: a logra type among the
  // parameters does not hide a frame, and "logra_test::" is not "logra::". An empty name is
  // skipped as well.
  const Case cases[] = {
      {"logra::Callstack()", true},
      {"void logra::Catch<caller::run()::{lambda()#1}>(caller::run()::{lambda()#1}&&)", true},
      {"logra::internal::raiseAssertion(std::string const&)", true},
      {"decltype (({parm#1})()) std::__invoke_impl<void, F&>(std::__invoke_other, F&)", true},
      {"std::thread::_State_impl<int>::_M_run()", true},
      {"__libc_start_call_main", true},
      {"", true},
      {"caller::f(int, logra::Bytes)", false},
      {"logra_test::f()", false},
      {"main", false},
  };
  for (const auto& c : cases) {
    // File and line are the same for every row, so the name alone decides.
    EXPECT_EQ(logra::internal::skippedFrame({c.function, "/src/x.cpp", 1}), c.skipped) << c.function;
  }
}

TEST(Callstack, StartsAtTheCallerWithFullPaths) {
  auto stack = caller::outer();
  // Stops here on a short stack, since stack[1] is read below.
  ASSERT_GE(stack.size(), 2u);
  EXPECT_EQ(stack[0].find("(/"), 0u) << stack[0];
  EXPECT_NE(stack[0].find("callstack_test.cpp:"), std::string::npos) << stack[0];
  EXPECT_NE(stack[0].find(") caller::inner"), std::string::npos) << stack[0];
  EXPECT_NE(stack[1].find(") caller::outer"), std::string::npos) << stack[1];
  for (const auto& frame : stack) {
    // The ") " closes the position in front of the function, so logra or std types in a parameter
    // list do not trip these checks.
    EXPECT_EQ(frame.find(") logra::"), std::string::npos) << frame;
    EXPECT_EQ(frame.find(") std::"), std::string::npos) << frame;
  }
}

TEST(Callstack, OfATracedErrorStartsAtTheRaise) {
  try {
    caller::raiseHere();
    FAIL() << "no raise";
  } catch (const platform::stack::TracedError& e) {
    auto stack = logra::Callstack(e);
    ASSERT_FALSE(stack.empty());
    EXPECT_NE(stack[0].find("callstack_test.cpp:"), std::string::npos) << stack[0];
    EXPECT_NE(stack[0].find(") caller::raiseHere()"), std::string::npos) << stack[0];
  }
}

}  // namespace
}  // namespace logra_test
