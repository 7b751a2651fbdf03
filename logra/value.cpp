/*
 * Logged pointers compare equal when both are null or their targets' values match.
 */
#include "logra/value.h"

namespace logra {

bool Value::Pointer::operator==(const Pointer& other) const {
  if (!target || !other.target) return !target && !other.target;
  return *target == *other.target;
}

}  // namespace logra
