/*
 * Splits from the right, so a "-" inside the model needs no special handling.
 */
#include "trov/manufacturing/serial.h"

namespace trov {

std::optional<SerialText> splitSerial(std::string_view serial) {
  auto last = serial.rfind('-');
  // With `last` at 0, `last - 1` would wrap round and the second search would find the same "-"
  // again.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  auto before = serial.rfind('-', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  SerialText out{std::string(serial.substr(0, before)), std::string(serial.substr(before + 1, last - before - 1)),
                 std::string(serial.substr(last + 1))};
  if (out.batch.empty()) return std::nullopt;
  return out;
}

}  // namespace trov
