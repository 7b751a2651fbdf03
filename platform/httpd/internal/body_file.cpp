#include "platform/httpd/internal/body_file.h"

#include "platform/httpd/request.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::httpd::internal {

namespace {

[[noreturn]] void raise(const std::string& op, const std::string& path, int err) {
  std::error_code code(err, std::generic_category());
  throw FileError(op + " " + path + ": " + code.message(), code);
}

}  // namespace

BodyFile::BodyFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) raise("open", path, errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int err = errno;
    ::close(fd_);
    raise("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    // A directory opens fine but cannot be read; say so the way a read would.
    raise("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

int BodyFile::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace platform::httpd::internal
