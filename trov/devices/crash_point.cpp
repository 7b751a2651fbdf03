#include "trov/devices/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace trov {

namespace {

const std::string& armedPoint() {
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

}  // namespace trov
