/*
 * Escapes wildcards byte by byte: `1_0` becomes `1\_0%`, and an empty prefix becomes `%`, matching
 * any non-null text.
 */
#include "rowkit/like.h"

namespace rowkit {

std::string likePrefix(std::string_view prefix) {
  std::string pattern;
  pattern.reserve(prefix.size() + 1);
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

}  // namespace rowkit
