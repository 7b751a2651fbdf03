#include "platform/files/pending.h"

#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/stack/stack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace platform::files {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw platform::stack::TracedError("files: " + what + ": " + std::generic_category().message(error), 1);
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside `path` that no one else picks: "." + its base name + "." + 16 random hex digits.
std::string privateName(const std::string& path) {
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + base + "." + platform::encoding::hexEncode(platform::crypto::randomBytes(8));
}

}  // namespace

PendingFile::PendingFile(std::string path, mode_t mode) : path_(std::move(path)) {
  std::string folder = folderOf(path_);
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files on this file system: a private name instead, removed unless committed.
    named_ = privateName(path_);
    fd_ = ::open(named_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
    if (fd_ < 0) named_.clear();
  }
  if (fd_ < 0) fail("create a file in " + folder, errno);
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!named_.empty()) ::unlink(named_.c_str());
}

void PendingFile::commit() {
  if (fd_ < 0) throw platform::stack::TracedError("files: " + path_ + " committed twice");
  if (named_.empty()) {
    // An unnamed file gets a name through its descriptor's entry in /proc, then takes the
    // target's place by a rename (a link cannot replace a file).
    std::string name = privateName(path_);
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      fail("name " + path_, errno);
    }
    named_ = std::move(name);
  }
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) fail("write " + path_, errno);
  if (::rename(named_.c_str(), path_.c_str()) != 0) fail("rename to " + path_, errno);
  named_.clear();
}

}  // namespace platform::files
