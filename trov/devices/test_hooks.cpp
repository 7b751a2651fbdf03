/*
 * Where TROV_TEST_HOOKS is defined, lets environment variables choose a point at which the process
 * kills itself and shorten an interval. Without it, both functions compile to plain returns and
 * the variable names stay out of the code.
 */
#include "trov/devices/test_hooks.h"

#if defined(TROV_TEST_HOOKS)
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#endif

namespace trov {

#if defined(TROV_TEST_HOOKS)

namespace {

const std::string& armedPoint() {
  // The variable is read when the first point is passed; changing the environment later has no
  // effect.
  static const std::string point = [] {
    const char* named = std::getenv("TROV_TEST_CRASH_AT");
    return std::string(named != nullptr ? named : "");
  }();
  return point;
}

}  // namespace

void crashPoint(std::string_view point) {
  if (armedPoint() != point) return;
  std::string line = "trov: crash point " + armedPoint() + "\n";
  // Unbuffered, so the line is out before the kill; a short write only shortens the line.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  ::raise(SIGKILL);
}

std::chrono::milliseconds aggregateInterval(std::chrono::milliseconds standard) {
  const char* given = std::getenv("TROV_TEST_AGGREGATE_EVERY_MS");
  if (given == nullptr) return standard;
  std::string_view text = given;
  std::int64_t millis = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), millis);
  // The whole text must be a number: "20ms" parses as 20 but stops at the "m", so the standard
  // stays. Digits too many for 64 bits set `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || millis < 1 || millis > standard.count()) return standard;
  return std::chrono::milliseconds(millis);
}

#else

void crashPoint(std::string_view) {}

std::chrono::milliseconds aggregateInterval(std::chrono::milliseconds standard) { return standard; }

#endif

}  // namespace trov
