// Log files in one directory, one per "basename" attribute (default "log"), renamed with a time
// suffix when they reach the split size; rotated files are gzip-compressed and the oldest
// archives pruned in the background.
//
//   logra::Setup("/var/log/trov", 10485760, 10);                      // raises on failure
//   logra::Log("pass done", "basename", "a2sa.log");                  // -> /var/log/trov/a2sa.log
#pragma once

#include "logra/item.h"

#include <cstdint>
#include <memory>
#include <string>

namespace logra {

// A handler writing the records of base name B to `dir`/B, appended, created with mode 0666
// (directories 0777), renamed to B.yyyyMMdd_HHmmss (local time) after the write that brings it
// to `split` bytes; a rotation within the same second as the previous one gets a counter
// suffix (_1, _2, ...) and never replaces an existing file. Rotated files become B.<suffix>.gz,
// and at most `keep`-1 archives of each base name stay. `split` <= 0 means 10485760 and `keep`
// <= 0 means 10. Raises platform::stack::TracedError when `dir` cannot be made absolute or
// created.
std::shared_ptr<Handler> RotatedHandler(const std::string& dir, std::int64_t split, int keep);

// Creates the rotated-file handler for `dir`, `split` and `keep` and makes it the output of
// every record. On failure raises platform::stack::TracedError and leaves the output as it was.
void Setup(const std::string& dir, std::int64_t split, int keep);

}  // namespace logra
