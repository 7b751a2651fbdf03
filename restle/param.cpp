/*
 * Names a Value's kind by its variant index, so the table must keep Value's order.
 */
#include "restle/param.h"

#include <array>

namespace restle {

std::string typeName(const Value& value) {
  static constexpr std::array<const char*, std::variant_size_v<Value>> kNames = {
      "nil", "int64", "int", "float64", "float32", "bool", "[]byte", "string"};
  return kNames[value.index()];
}

}  // namespace restle
