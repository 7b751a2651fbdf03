/*
 * Judges a name by its bytes alone, without asking the file system whether it exists.
 */
#include "platform/files/names.h"

namespace platform::files {

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxFileNameBytes && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace platform::files
