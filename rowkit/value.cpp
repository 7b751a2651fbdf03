/*
 * Names a value's kind for error texts.
 */
#include "rowkit/value.h"

namespace rowkit {

std::string_view Value::kindName() const {
  // In the order of Value::Variant's alternatives, because the variant's index picks the name.
  static constexpr std::string_view names[] = {"NULL", "integer", "unsigned integer", "double",
                                               "text", "byte string", "time"};
  return names[v_.index()];
}

}  // namespace rowkit
