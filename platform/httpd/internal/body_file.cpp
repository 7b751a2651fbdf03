/*
 * Opens a regular file for sending and serves a stretch of it through the file interface that
 * Beast's file body expects. BodyFile checks the file and learns its size; release() then gives up
 * its descriptor so that a WindowFile can own it. WindowFile keeps its own position and reads with
 * pread, so the descriptor's shared file offset plays no part. In both, -1 means that no
 * descriptor is held.
 */
#include "platform/httpd/internal/body_file.h"

#include "platform/httpd/request.h"

#include <algorithm>
#include <cerrno>
#include <utility>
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
    // A constructor that throws gets no destructor call, so the descriptor is closed by hand;
    // errno is saved first because close() may change it.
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

WindowFile::~WindowFile() {
  if (fd_ >= 0) ::close(fd_);
}

WindowFile::WindowFile(WindowFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_), pos_(other.pos_) {}

WindowFile& WindowFile::operator=(WindowFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
    pos_ = other.pos_;
  }
  return *this;
}

void WindowFile::close(boost::beast::error_code& ec) {
  ec = {};
  // The member becomes -1 even when close() fails, so the destructor cannot close a number that
  // has been reused since.
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) ec.assign(errno, boost::system::generic_category());
}

void WindowFile::open(char const*, boost::beast::file_mode, boost::beast::error_code& ec) {
  ec = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
}

std::uint64_t WindowFile::size(boost::beast::error_code& ec) const {
  ec = {};
  return length_;
}

std::uint64_t WindowFile::pos(boost::beast::error_code& ec) const {
  ec = {};
  return pos_;
}

void WindowFile::seek(std::uint64_t offset, boost::beast::error_code& ec) {
  ec = {};
  // Keeps pos_ at or below length_, so the subtraction in read() cannot wrap.
  pos_ = std::min(offset, length_);
}

std::size_t WindowFile::read(void* buffer, std::size_t n, boost::beast::error_code& ec) {
  ec = {};
  // With length_ 10, pos_ 8 and n 4096, want is 2; with offset_ 100 the read starts at byte 108.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - pos_));
  if (want == 0) return 0;
  for (;;) {
    ssize_t got = ::pread(fd_, buffer, want, static_cast<off_t>(offset_ + pos_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ec.assign(errno, boost::system::generic_category());
      return 0;
    }
    pos_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

std::size_t WindowFile::write(void const*, std::size_t, boost::beast::error_code& ec) {
  ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
  return 0;
}

int BodyFile::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace platform::httpd::internal
