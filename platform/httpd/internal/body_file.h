// Internal to the server: opening a file that is to be sent as a response body.
#pragma once

#include <cstdint>
#include <string>

namespace platform::httpd::internal {

// An open regular file and its size; closes the descriptor unless release()d.
class BodyFile {
 public:
  // Opens `path` for reading; raises FileError when it cannot be opened or is not a regular file.
  explicit BodyFile(const std::string& path);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  // Hands the descriptor over to the caller, who closes it.
  int release();

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace platform::httpd::internal
