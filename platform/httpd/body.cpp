/*
 * Backs a large request body with a read-only mapping of its file; copies of a Body share one
 * reference-counted holder, which unmaps and closes when the last copy goes.
 */
#include "platform/httpd/body.h"

#include "platform/stack/stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::httpd {

struct Body::File {
  int fd = -1;
  void* data = nullptr;
  std::size_t size = 0;

  ~File() {
    if (data != nullptr) ::munmap(data, size);
    if (fd >= 0) ::close(fd);
  }
};

Body Body::fromFile(int fd, std::uint64_t size) {
  auto file = std::make_shared<File>();
  // Owned before mmap runs, so the throw below closes it too.
  file->fd = fd;
  file->size = static_cast<std::size_t>(size);
  // mmap refuses a length of 0; data then stays null and view() is empty.
  if (size > 0) {
    void* data = ::mmap(nullptr, file->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      throw platform::stack::TracedError("httpd: map request body: " + std::generic_category().message(errno));
    }
    file->data = data;
  }
  Body body;
  body.file_ = std::move(file);
  return body;
}

std::string_view Body::view() const {
  if (!file_) return text_;
  return std::string_view(static_cast<const char*>(file_->data), file_->size);
}

int Body::fd() const { return file_ ? file_->fd : -1; }

}  // namespace platform::httpd
