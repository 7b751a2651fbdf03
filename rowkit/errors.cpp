/*
 * Formats the full text for the base class first, while the strings are still intact, then moves
 * them.
 */
#include "rowkit/errors.h"

#include <fmt/format.h>

namespace rowkit {

DbError::DbError(unsigned number, std::string sqlState, std::string message)
    : TracedError(fmt::format("Error {} ({}): {}", number, sqlState, message), 1),
      number_(number),
      sqlState_(std::move(sqlState)),
      message_(std::move(message)) {}

}  // namespace rowkit
