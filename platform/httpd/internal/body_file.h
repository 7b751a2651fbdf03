// Internal to the server: opening a file that is to be sent as a response body.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file_base.hpp>

#include <cstddef>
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

// A stretch of an open file as a file of its own, for Beast's file body: reads start at
// `offset` of the descriptor and end after `length` bytes.
class WindowFile {
 public:
  WindowFile() = default;
  // Takes over `fd`.
  WindowFile(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  ~WindowFile();
  WindowFile(WindowFile&& other) noexcept;
  WindowFile& operator=(WindowFile&& other) noexcept;

  bool is_open() const { return fd_ >= 0; }
  void close(boost::beast::error_code& ec);
  // Files are opened by BodyFile: always fails.
  void open(char const* path, boost::beast::file_mode mode, boost::beast::error_code& ec);
  std::uint64_t size(boost::beast::error_code& ec) const;
  std::uint64_t pos(boost::beast::error_code& ec) const;
  void seek(std::uint64_t offset, boost::beast::error_code& ec);
  std::size_t read(void* buffer, std::size_t n, boost::beast::error_code& ec);
  // Read-only: always fails.
  std::size_t write(void const* buffer, std::size_t n, boost::beast::error_code& ec);

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t pos_ = 0;
};

}  // namespace platform::httpd::internal
