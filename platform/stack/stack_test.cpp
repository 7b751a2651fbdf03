#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <thread>

// Outside the module's namespace: frames of the stack machinery itself are never listed.
namespace caller {
[[gnu::noinline]] void raiseFromHere() { throw platform::stack::TracedError("boom"); }
int raiseCallLine = 0;
// The call that never returns is this function's last instruction.
[[gnu::noinline]] void endsInARaise() {
  raiseCallLine = __LINE__ + 1;
  raiseFromHere();
}
}  // namespace caller

namespace platform::stack {
namespace {

TEST(TracedError, RecordsTheRaisingFunctionFirst) {
  try {
    caller::raiseFromHere();
    FAIL() << "no raise";
  } catch (const TracedError& e) {
    EXPECT_STREQ(e.what(), "boom");
    auto frames = e.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.front().function.find("raiseFromHere"), std::string::npos) << frames.front().function;
    EXPECT_NE(frames.front().file.find("stack_test.cpp"), std::string::npos) << frames.front().file;
    EXPECT_GT(frames.front().line, 0);
  }
}

TEST(TracedError, CallerOfARaiseHasTheLineOfTheCall) {
  try {
    caller::endsInARaise();
    FAIL() << "no raise";
  } catch (const TracedError& e) {
    auto frames = e.frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].function, "caller::endsInARaise()");
    EXPECT_EQ(frames[1].line, caller::raiseCallLine);
  }
}

TEST(Trace, ResolvesInManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> first(8);
  for (std::size_t i = 0; i < first.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        caller::raiseFromHere();
      } catch (const TracedError& e) {
        auto frames = e.frames();
        if (!frames.empty()) first[i] = frames.front().function;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& function : first) EXPECT_EQ(function, "caller::raiseFromHere()");
}

TEST(Format, FullAndShortPaths) {
  Frame frame{"svc::step()", "/src/service/worker.cpp", 120};
  EXPECT_EQ(formatFull(frame), "(/src/service/worker.cpp:120) svc::step()");
  EXPECT_EQ(formatShort(frame), "(service/worker.cpp:120) svc::step()");
  EXPECT_EQ(formatShort(Frame{"f", "worker.cpp", 3}), "(worker.cpp:3) f");
}

TEST(Frames, RuntimeAndPrefixedFramesAreLeftOut) {
  Frames frames = {{"std::thread::run", "", 0},  {"logra::Catch", "a", 1}, {"svc::work", "b", 2},
                   {"__libc_start_main", "", 0}, {"", "", 0},             {"main", "c", 3}};
  std::string_view prefixes[] = {"logra::"};
  auto kept = withoutPrefixes(frames, prefixes);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].function, "svc::work");
  EXPECT_EQ(kept[1].function, "main");
}

}  // namespace
}  // namespace platform::stack
