#include "trov/devmon.h"

#include "platform/stack/stack.h"
#include "trov/conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace trov {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void raise(const std::string& op, const fs::path& path, int err) {
  throw platform::stack::TracedError(op + " " + path.string() + ": " + std::strerror(err));
}

// The index files of one group folder must be readable; a missing folder is an empty group.
void checkGroup(const fs::path& dir) {
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (status.type() == fs::file_type::not_found) return;
  if (ec) raise("stat", dir, ec.value());
  if (!fs::is_directory(status)) raise("open", dir, ENOTDIR);
  fs::directory_iterator entries(dir, ec);
  if (ec) raise("open", dir, ec.value());
  for (const auto& entry : entries) {
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise("open", entry.path(), errno);
    char probe = 0;
    ssize_t n = ::read(fd, &probe, 1);
    int err = errno;
    ::close(fd);
    if (n < 0) raise("read", entry.path(), err);
  }
}

}  // namespace

void startDeviceMonitor() {
  for (const std::string& group : kDeviceIndexGroups) checkGroup(fs::path(cfg.CachePath) / "a2s" / "device" / group);
}

}  // namespace trov
