/*
 * Creates an empty, uniquely named temporary file and ties its removal to the object's lifetime.
 */
#include "trov/manufacturing/private_file.h"

#include "platform/stack/stack.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace trov {

PrivateFile::PrivateFile() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trov-copy-XXXXXX").string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw platform::stack::TracedError(fmt::format("cannot create a temporary file: {}", std::strerror(errno)));
  // Only the path is kept, since users open the file by name; the descriptor would otherwise stay
  // open.
  close(fd);
  path_ = std::move(pattern);
}

PrivateFile::~PrivateFile() { std::remove(path_.c_str()); }

}  // namespace trov
