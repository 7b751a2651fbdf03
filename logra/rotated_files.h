// The parts of the rotated-file handler that its tests reach: a handler with its own clock for
// the rotation names, and the reading of rotated names.
//
//   auto handler = logra::internal::rotatedHandler(dir, 100, 10, [] { return fixedTime; });
//   logra::internal::parseRotatedName("log", "log.20230807_181005_1.gz")->counter == 1
#pragma once

#include "logra/item.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace logra::internal {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// `RotatedHandler` naming its rotated files by the time `clock` gives.
std::shared_ptr<Handler> rotatedHandler(const std::string& dir, std::int64_t split, int keep, Clock clock);

// yyyyMMdd_HHmmss of `when` in the local zone.
std::string rotationStamp(std::chrono::system_clock::time_point when);

// A rotated file or archive of one base name: base.<stamp>[_<counter>][.gz].
struct RotatedName {
  std::string stamp;
  unsigned counter = 0;
  bool archive = false;
  bool operator==(const RotatedName&) const = default;
};

// `name` read as a rotated file or archive of `base`; nothing for any other name.
std::optional<RotatedName> parseRotatedName(std::string_view base, std::string_view name);

}  // namespace logra::internal
