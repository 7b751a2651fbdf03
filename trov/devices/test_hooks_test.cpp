// The test hooks honour their environment variables exactly where the build has them. Every
// build runs this suite twice: with the hooks as the build has them (trov_devices_test_hooks_test)
// and as the service's own build compiles them, without (trov_devices_test_hooks_off_test).
#include "trov/devices/test_hooks.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace trov {
namespace {

#if defined(TROV_TEST_HOOKS)
constexpr bool kHooks = true;
#else
constexpr bool kHooks = false;
#endif

// A variable's name made at run time from its lower-case spelling, so that this file puts no
// hook's name into the binary whose bytes a test searches for them.
std::string variable(std::string_view lower) {
  std::string name(lower);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

TEST(TestHooks, TheAggregatorsIntervalComesFromTheEnvironmentOnlyWithHooks) {
  constexpr std::chrono::milliseconds kMinute = std::chrono::minutes(1);
  const std::string name = variable("trov_test_aggregate_every_ms");
  struct Case {
    const char* name;
    const char* value;    // unset when null
    std::int64_t hooked;  // the interval in a build with hooks, in milliseconds
  } cases[] = {
      {"unset", nullptr, 60000},
      {"20 ms", "20", 20},
      {"the least", "1", 1},
      {"the standard minute", "60000", 60000},
      {"zero", "0", 60000},
      {"past the minute", "60001", 60000},
      {"with a unit", "20ms", 60000},
      {"negative", "-5", 60000},
      {"empty", "", 60000},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv(name.c_str(), c.value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
    auto expected = kHooks ? std::chrono::milliseconds(c.hooked) : kMinute;
    EXPECT_EQ(aggregateInterval(kMinute).count(), expected.count()) << c.name;
  }
  ::unsetenv(name.c_str());
}

TEST(TestHooks, ACrashPointEndsTheProcessOnlyWithHooks) {
  // The variable is read once, at the first point passed.
  ::setenv(variable("trov_test_crash_at").c_str(), "index-key-saved:network", 1);
  crashPoint("aggregate-pages-done");
  crashPoint("index-key-saved:");
  crashPoint("index-key-saved:network2");
  if constexpr (kHooks) {
    EXPECT_EXIT(crashPoint("index-key-saved:network"), ::testing::KilledBySignal(SIGKILL),
                "^trov: crash point index-key-saved:network\n$");
  } else {
    crashPoint("index-key-saved:network");  // the process lives on
  }
}

TEST(TestHooks, TheBinaryNamesTheVariablesOnlyWithHooks) {
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(exe), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(bytes.empty());
  for (const char* lower : {"trov_test_crash_at", "trov_test_aggregate_every_ms"}) {
    EXPECT_EQ(bytes.find(variable(lower)) != std::string::npos, kHooks) << variable(lower);
  }
}

}  // namespace
}  // namespace trov
